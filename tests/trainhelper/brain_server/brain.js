'use strict';
// A test brain: HTTPS on loopback, HTTP/2 with HTTP/1.1 for clients that
// don't offer it. Started by tests/trainhelper/support/test_brain.cpp.
//
//   node brain.js --dir DIR --cert CERT --key KEY --sign-key PEM --other-key PEM [--http1-only 1]
//
// With --http1-only the server offers HTTP/1.1 alone.
//
// Prints "ready PORT SILENT_PORT\n" once both listeners are up: PORT is the
// HTTPS brain, SILENT_PORT a TCP listener that accepts and never says a word.
//
// Every request is appended, once its body has ended and before it is
// answered, to DIR/requests.jsonl as
//   {"httpVersion","method","path","headers","bodyBase64"}.
// The answer is read from DIR/script.json at that moment:
//   {"replies": [REPLY, ...]}; request number i (from 0) takes
//   replies[min(i, length-1)]; no script gives status 404.
// REPLY members (all optional):
//   status       status code (200)
//   json         a value, sent as JSON.stringify (after signing, see sign)
//   text         the body as UTF-8 text
//   hex          the body as bytes in hex
//   prefixHex    bytes sent in front of the body (a byte-order mark: "efbbbf")
//   headers      more response headers
//   delayMs      wait this long before answering
//   bodyDelayMs  send the status and headers, wait, then send the body
//   hang         never answer (the request stays open)
//   sign         sign "json" before sending it: {purpose, nonce, at, sigForm,
//                v, extra, key: "test"|"other", send, after}. purpose and
//                nonce default to the request's ("deploy/plan" for paths
//                ending in /deploy/plan, else "train/round"; the body's
//                "nonce"). send: a value sent instead of json, carrying the
//                signature made over json. after: members set on the sent
//                object after signing (use it to replace "signed").
const fs = require('fs');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const path = require('path');
const { signReply } = require('./sign');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const dir = args.dir;
let count = 0;

function script() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'script.json'), 'utf8'));
  } catch (e) {
    return null;
  }
}

function bodyOf(reply, req, body) {
  let bytes = Buffer.alloc(0);
  if (reply.json !== undefined) {
    let value = reply.json;
    if (reply.sign) {
      const s = reply.sign;
      let nonce = s.nonce;
      if (nonce === undefined) {
        try {
          nonce = JSON.parse(body.toString('utf8')).nonce;
        } catch (e) {
          nonce = '';
        }
      }
      const purpose = s.purpose !== undefined ? s.purpose : (req.url.endsWith('/deploy/plan') ? 'deploy/plan' : 'train/round');
      const keyFile = s.key === 'other' ? args['other-key'] : args['sign-key'];
      const signed = signReply(value, { purpose, nonce, at: s.at, keyFile, sigForm: s.sigForm, v: s.v, extra: s.extra });
      if (s.send !== undefined) {
        value = Object.assign({}, s.send);
        value.signed = signed.signed;
      } else {
        value = signed;
      }
      if (s.after) Object.assign(value, s.after);
    }
    bytes = Buffer.from(JSON.stringify(value), 'utf8');
  } else if (reply.text !== undefined) {
    bytes = Buffer.from(reply.text, 'utf8');
  } else if (reply.hex !== undefined) {
    bytes = Buffer.from(reply.hex, 'hex');
  }
  if (reply.prefixHex) bytes = Buffer.concat([Buffer.from(reply.prefixHex, 'hex'), bytes]);
  return bytes;
}

function answer(req, res, body) {
  const s = script();
  if (!s || !Array.isArray(s.replies) || s.replies.length === 0) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('no script');
    return;
  }
  const reply = s.replies[Math.min(count++, s.replies.length - 1)];
  if (reply.hang) return;
  const bytes = bodyOf(reply, req, body);
  const send = () => {
    res.writeHead(reply.status === undefined ? 200 : reply.status,
                  Object.assign({ 'content-type': 'application/json' }, reply.headers || {}));
    if (reply.bodyDelayMs) {
      res.flushHeaders();
      res.write(bytes.subarray(0, 1));
      setTimeout(() => res.end(bytes.subarray(1)), reply.bodyDelayMs);
    } else {
      res.end(bytes);
    }
  };
  if (reply.delayMs) setTimeout(send, reply.delayMs);
  else send();
}

const tls = { key: fs.readFileSync(args.key), cert: fs.readFileSync(args.cert) };
const create = args['http1-only'] ? (handler) => https.createServer(tls, handler)
                                  : (handler) => http2.createSecureServer(Object.assign({ allowHTTP1: true }, tls), handler);
const server = create(
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({
        httpVersion: req.httpVersion, method: req.method, path: req.url,
        headers: req.headers, bodyBase64: body.toString('base64'),
      }) + '\n');
      answer(req, res, body);
    });
  });
server.on('sessionError', () => {});
server.on('tlsClientError', () => {});

const silentSockets = [];
const silent = net.createServer((socket) => { silentSockets.push(socket); socket.on('error', () => {}); });

server.listen(0, '127.0.0.1', () => {
  silent.listen(0, '127.0.0.1', () => {
    process.stdout.write('ready ' + server.address().port + ' ' + silent.address().port + '\n');
  });
});
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
