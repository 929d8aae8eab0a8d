// The node side of json-vs-node.sh, and its report.
//
//   node json_node.js time DOC DOUBLES    timings as JSON on standard output
//   node json_node.js peak DOC            one JSON.parse and JSON.stringify;
//                                         milliseconds and peak memory
//   node json_node.js report CPP.json NODE.json "CPP PEAK LINE" "NODE PEAK LINE"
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

const [mode, ...args] = process.argv.slice(2);
if (mode === 'time') {
  const text = fs.readFileSync(args[0], 'utf8');
  const raw = fs.readFileSync(args[1]);
  const values = new Float64Array(raw.buffer, raw.byteOffset, raw.length / 8);
  parseStringify(text);  // warm-up
  const parse = [];
  for (let i = 0; i < 8; ++i) parse.push(parseStringify(text)[0]);
  numbers(values.subarray(0, 1000000));  // warm-up
  const num = [];
  for (let i = 0; i < 2; ++i) num.push(numbers(values)[0]);
  console.log(JSON.stringify({parseStringifyMs: mean(parse), jsNumMs: mean(num), bytes: text.length,
                              doubles: values.length}));
} else if (mode === 'peak') {
  const text = fs.readFileSync(args[0], 'utf8');
  const [took, size] = parseStringify(text);
  console.log(`ms ${took.toFixed(1)} peak_kb ${process.resourceUsage().maxRSS} out_bytes ${size}`);
} else if (mode === 'report') {
  const cpp = JSON.parse(fs.readFileSync(args[0], 'utf8')).benchmarks;
  const node = JSON.parse(fs.readFileSync(args[1], 'utf8'));
  const field = (line, name) => Number(line.split(' ')[line.split(' ').indexOf(name) + 1]);
  const time = (name) => {
    const b = cpp.find((x) => x.name.startsWith(name) && (x.run_type || 'iteration') === 'iteration');
    const scale = {ns: 1e-6, us: 1e-3, ms: 1, s: 1000}[b.time_unit];
    return b.real_time * scale;
  };
  const rows = [
    ['Parse+Stringify, 20 MB document', time('BM_ParseStringify'), node.parseStringifyMs, 'ms'],
    ['jsNum over 10M doubles vs String(d)', time('BM_JsNum'), node.jsNumMs, 'ms'],
    ['peak memory, one Parse+Stringify', field(args[2], 'peak_kb') / 1024,
     field(args[3], 'peak_kb') / 1024, 'MiB'],
  ];
  console.log('what'.padEnd(40) + 'helper'.padStart(12) + 'node'.padStart(12) + '  node/helper');
  for (const [what, ours, theirs, unit] of rows) {
    console.log(what.padEnd(40) + `${ours.toFixed(1)} ${unit}`.padStart(12) +
                `${theirs.toFixed(1)} ${unit}`.padStart(12) + `  ${(theirs / ours).toFixed(2)}x`);
  }
} else {
  process.stderr.write('usage: json_node.js time|peak|report ...\n');
  process.exit(2);
}
