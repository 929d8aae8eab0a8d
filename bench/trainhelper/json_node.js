// The node side of json-vs-node.sh, and its report.
//
//   node json_node.js time DOC DOUBLES [FILES...]
//                                         timings as JSON on standard output
//   node json_node.js peak DOC            one JSON.parse and JSON.stringify;
//                                         milliseconds and peak memory
//   node json_node.js report DIR         the table from the rounds in DIR
'use strict';
const fs = require('fs');

function ms(since) {
  return Number(process.hrtime.bigint() - since) / 1e6;
}

function parseStringify(text) {
  const start = process.hrtime.bigint();
  const out = JSON.stringify(JSON.parse(text));
  return [ms(start), out.length];
}

function numbers(values) {
  const start = process.hrtime.bigint();
  let total = 0;
  for (let i = 0; i < values.length; ++i) total += String(values[i]).length;
  return [ms(start), total];
}

function mean(xs) {
  return xs.reduce((a, b) => a + b, 0) / xs.length;
}

function min(xs) {
  return Math.min(...xs);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'time') {
  const text = fs.readFileSync(args[0], 'utf8');
  const raw = fs.readFileSync(args[1]);
  const values = new Float64Array(raw.buffer, raw.byteOffset, raw.length / 8);
  parseStringify(text);  // warm-up
  const parse = [];
  for (let i = 0; i < 6; ++i) parse.push(parseStringify(text)[0]);
  numbers(values.subarray(0, 1000000));  // warm-up
  const num = [];
  for (let i = 0; i < 2; ++i) num.push(numbers(values)[0]);
  const files = {};
  for (const path of args.slice(2)) {
    const fileText = fs.readFileSync(path, 'utf8');
    parseStringify(fileText);  // warm-up
    const times = [];
    for (let i = 0; i < 20; ++i) times.push(parseStringify(fileText)[0]);
    files[path.split('/').pop()] = times;
  }
  console.log(JSON.stringify({parseStringifyMs: parse, jsNumMs: num, files}));
} else if (mode === 'peak') {
  const text = fs.readFileSync(args[0], 'utf8');
  const [took, size] = parseStringify(text);
  console.log(`ms ${took.toFixed(1)} peak_kb ${process.resourceUsage().maxRSS} out_chars ${size}`);
} else if (mode === 'report') {
  // args: folder with cpp-N.json, node-N.json, cpp-peak-N.txt, node-peak-N.txt
  const dir = args[0];
  const files = fs.readdirSync(dir);
  const read = (prefix) => files.filter((f) => f.startsWith(prefix)).map((f) => fs.readFileSync(`${dir}/${f}`, 'utf8'));
  const cppRuns = read('cpp-').map((t) => JSON.parse(t).benchmarks);
  const nodeRuns = read('node-').map((t) => JSON.parse(t));
  const cppTimes = (name) => cppRuns.flatMap((bs) => bs.filter((b) => b.name.split('/min_time')[0] === name &&
                                                            (b.run_type || 'iteration') === 'iteration')
      .map((b) => b.real_time * {ns: 1e-6, us: 1e-3, ms: 1, s: 1000}[b.time_unit]));
  const peaks = (prefix) => read(prefix).map((line) => {
    const words = line.trim().split(' ');
    return {ms: Number(words[words.indexOf('ms') + 1]), kb: Number(words[words.indexOf('peak_kb') + 1])};
  });
  const cppPeak = peaks('peak-cpp-'), nodePeak = peaks('peak-node-');
  const node = {
    ps: nodeRuns.flatMap((r) => r.parseStringifyMs),
    num: nodeRuns.flatMap((r) => r.jsNumMs),
  };
  const rows = [
    ['Parse+Stringify 20 MB, freeing timed', cppTimes('BM_ParseStringify'), node.ps, 'ms'],
    ['Parse+Stringify 20 MB, freeing untimed', cppTimes('BM_ParseStringifyKeep'), node.ps, 'ms'],
    ['one fresh process: parse, write', cppPeak.map((p) => p.ms), nodePeak.map((p) => p.ms), 'ms'],
    ['jsNum 10M doubles / String(d)', cppTimes('BM_JsNum'), node.num, 'ms'],
    ['peak memory of that process', cppPeak.map((p) => p.kb / 1024), nodePeak.map((p) => p.kb / 1024), 'MiB'],
  ];
  for (const name of Object.keys(nodeRuns[0].files || {})) {
    const ours = cppTimes(`BM_ParseStringifyFile/${name}`);
    if (ours.length) rows.push([`Parse+Stringify ${name}`, ours, nodeRuns.flatMap((r) => r.files[name]), 'ms']);
  }
  const cell = (xs, unit) => `${min(xs).toFixed(1)} / ${median(xs).toFixed(1)} ${unit}`;
  console.log('min / median of every round'.padEnd(40) + 'helper'.padStart(22) + 'node'.padStart(22) +
              '   node/helper (min, median)');
  for (const [what, ours, theirs, unit] of rows) {
    console.log(what.padEnd(40) + cell(ours, unit).padStart(22) + cell(theirs, unit).padStart(22) +
                `   ${(min(theirs) / min(ours)).toFixed(2)}x, ${(median(theirs) / median(ours)).toFixed(2)}x`);
  }
} else {
  process.stderr.write('usage: json_node.js time|peak|report ...\n');
  process.exit(2);
}
