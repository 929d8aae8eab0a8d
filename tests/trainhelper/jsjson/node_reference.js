// The ECMAScript reference for the jsjson differential tests.
//
//   node node_reference.js MODE INPUT OUTPUT
//
// INPUT holds one case a line, as hex of its bytes; OUTPUT gets one answer a
// line, as hex of the answer's UTF-8 bytes, in the same order.
//   json:  JSON.parse of the text, then JSON.stringify, the RFC 8785 form and
//          String() of the value, joined by spaces (each hex); "ERR" when
//          JSON.parse throws; "SKIP" when a string or key of the value holds
//          a lone surrogate (the helper writes U+FFFD for those).
//   num:   the case is a double's 16 hex digits of IEEE 754 bits; String(d).
//   tonum: Number(text) as 16 hex digits of its bits, or "NaN".
'use strict';
const fs = require('fs');

const [mode, inputPath, outputPath] = process.argv.slice(2);

// RFC 8785: no whitespace, members sorted by UTF-16 code units (the default
// sort order of strings), numbers and strings as JSON.stringify writes them.
// Members named "signature" are left out at every depth, as the helper does.
function canonical(v) {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  const keys = Object.keys(v).filter((k) => k !== 'signature').sort();
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
}

function hasLoneSurrogate(v) {
  if (typeof v === 'string') return /\p{Cs}/u.test(v);
  if (v === null || typeof v !== 'object') return false;
  if (Array.isArray(v)) return v.some(hasLoneSurrogate);
  return Object.keys(v).some((k) => hasLoneSurrogate(k) || hasLoneSurrogate(v[k]));
}

function hex(text) {
  return Buffer.from(text, 'utf8').toString('hex');
}

function bitsOf(d) {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(d);
  return b.toString('hex');
}

const answers = {
  json(text) {
    let v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      return 'ERR';
    }
    if (hasLoneSurrogate(v)) return 'SKIP';
    return [JSON.stringify(v), canonical(v), String(v)].map(hex).join(' ');
  },
  num(bits) {
    return hex(String(Buffer.from(bits, 'hex').readDoubleBE(0)));
  },
  tonum(text) {
    const d = Number(text);
    return Number.isNaN(d) ? 'NaN' : bitsOf(d);
  },
};

const answer = answers[mode];
if (!answer) {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
const lines = fs.readFileSync(inputPath, 'latin1').split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const out = lines.map((line) => {
  const bytes = Buffer.from(line, 'hex');
  return answer(mode === 'num' ? line : bytes.toString('utf8'));
});
fs.writeFileSync(outputPath, out.join('\n') + '\n');
