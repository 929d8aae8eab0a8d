'use strict';
// RFC 8785 canonical JSON text of a parsed value, with every member named
// "signature" left out at every depth. Written independently of the helper:
// JSON.stringify quotes strings and writes numbers, Array.prototype.sort on
// the keys orders them by UTF-16 code units.
function canonical(value) {
  if (value === null || typeof value !== 'object') {
    const text = JSON.stringify(value);
    return text === undefined ? 'null' : text;
  }
  if (Array.isArray(value)) {
    return '[' + value.map(canonical).join(',') + ']';
  }
  const keys = Object.keys(value).filter((k) => k !== 'signature').sort();
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
}

module.exports = { canonical };
