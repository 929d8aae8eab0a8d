'use strict';
// Signs a brain reply the way the brain's server does:
//   "vesk-answer/1\n" purpose "\n" nonce "\n" String(at) "\n" canonical(reply
//   without its top-level "signed")
// with pure Ed25519, and sets reply.signed = {v: 1, sig, at}.
//
// As a program: reads {"purpose","nonce","at","reply","keyFile",...options}
// as JSON on standard input and prints the signed reply's JSON.stringify.
const crypto = require('crypto');
const fs = require('fs');
const { canonical } = require('./canonical');

function signedText(purpose, nonce, at, reply) {
  const rest = {};
  for (const k of Object.keys(reply)) if (k !== 'signed') rest[k] = reply[k];
  return 'vesk-answer/1\n' + purpose + '\n' + nonce + '\n' + String(at) + '\n' + canonical(rest);
}

// Writes the 64 signature bytes in the form a test asks for.
function sigText(sig, form) {
  const std = sig.toString('base64');
  switch (form || 'std') {
    case 'std': return std;
    case 'nopad': return std.replace(/=+$/, '');
    case 'url': return std.replace(/\+/g, '-').replace(/\//g, '_');
    case 'urlnopad': return std.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    case 'lines': return std.replace(/(.{20})/g, '$1\r\n');
    case 'spaces': return std.replace(/(.{7})/g, '$1 \t');
    case 'short': return sig.subarray(0, 63).toString('base64');
    case 'long': return Buffer.concat([sig, Buffer.from([0])]).toString('base64');
    default: throw new Error('unknown sig form ' + form);
  }
}

// options: purpose, nonce, at (default 1700000000), keyFile, sigForm,
// v (default 1), extra (more members of "signed").
function signReply(reply, options) {
  const at = options.at === undefined ? 1700000000 : options.at;
  const key = crypto.createPrivateKey(fs.readFileSync(options.keyFile));
  const sig = crypto.sign(null, Buffer.from(signedText(options.purpose, options.nonce, at, reply), 'utf8'), key);
  const out = {};
  for (const k of Object.keys(reply)) if (k !== 'signed') out[k] = reply[k];
  out.signed = Object.assign({ v: options.v === undefined ? 1 : options.v, sig: sigText(sig, options.sigForm), at }, options.extra || {});
  return out;
}

module.exports = { signedText, signReply, sigText };

if (require.main === module) {
  const input = JSON.parse(fs.readFileSync(0, 'utf8'));
  const reply = typeof input.reply === 'string' ? JSON.parse(input.reply) : input.reply;
  process.stdout.write(JSON.stringify(signReply(reply, input)));
}
