'use strict';
// A stand-in for the astrology engine, for tests: it speaks the engine's
// program interface (readiness line, HTTPS on 127.0.0.1, readyz proof,
// health, bearer-checked POST under /api/) and records what it was given.
// Node.js 20 built-ins only. Control files live in its working folder; see
// README.md beside this file.

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');

// The prefix of the identity proof, shared with the native side.
const PROOF_PREFIX = 'vk-engine-readyz-v1';
const CONTROL_FILE = 'fake-engine.json';
const LOG_HEAD_BYTES = 4096;

const token = process.env.VK_ENGINE_TOKEN;
const startFile = `fake-engine.${process.pid}.start.json`;
const logFile = `fake-engine.${process.pid}.log`;

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The mode of one phase: a name, or {"mode": name, ...options}. A missing
// file or key is "normal"; an unreadable file throws.
function controlFor(phase) {
  let text;
  try {
    text = fs.readFileSync(CONTROL_FILE, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return { mode: 'normal', options: {} };
    throw error;
  }
  const control = JSON.parse(text);
  const entry = control[phase];
  if (entry === undefined) return { mode: 'normal', options: {} };
  if (typeof entry === 'string') return { mode: entry, options: {} };
  return { mode: entry.mode ?? 'normal', options: entry };
}

function writeStartRecord() {
  const variables = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('VK_') && name !== 'NODE_OPTIONS') continue;
    const secret = name === 'VK_ENGINE_TOKEN' || name === 'VK_ENGINE_TLS_KEY';
    variables[name] = secret ? { sha256: sha256(value) } : value;
  }
  const record = { pid: process.pid, argv: process.argv, cwd: process.cwd(), variables };
  // Written whole under another name first, so a reader never sees half of it.
  fs.writeFileSync(`${startFile}.tmp`, JSON.stringify(record));
  fs.renameSync(`${startFile}.tmp`, startFile);
}

function logRequest(req, body) {
  const entry = {
    method: req.method,
    url: req.url,
    bearerOk: req.headers.authorization === `Bearer ${token}`,
    contentType: req.headers['content-type'] ?? null,
    contentLength: req.headers['content-length'] ?? null,
    bodySize: body.length,
    bodySha256: sha256(body),
    bodyHead: body.subarray(0, LOG_HEAD_BYTES).toString('utf8'),
    remotePort: req.socket.remotePort,
  };
  fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

function sendJson(res, status, text) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(text);
}

function proofFor(nonce) {
  return crypto.createHmac('sha256', token).update(PROOF_PREFIX + nonce).digest('base64url');
}

// Runs `then` once the file `name` (in the working folder) exists; at once
// without a name. Lets a test hold an answer until it has done something.
function afterHold(name, then) {
  if (name === undefined) return then();
  const poll = () => (fs.existsSync(name) ? then() : setTimeout(poll, 20));
  return poll();
}

// A scripted answer. Options (all optional):
//   holdFile: wait until this file exists, then
//   delayMs: wait this long before the head;
//   status (200), headers (extra ones, e.g. location);
//   body: the text; "$PROOF" becomes the right proof for the request's nonce,
//     "$PROOF_CHANGED" that proof with its last character changed;
//   padTo: spaces appended up to this many bytes;
//   lengthHeader: false sends the body chunked, without content-length;
//   declaredLength: content-length to declare; the body is sent and the
//     answer never ends;
//   stallAfterHead: the head is sent (chunked, so a body is due), the body
//     never;
//   headSentFile: with stallAfterHead, this file is written once the head is
//     in the system's hands (written to the socket, not only buffered).
function answer(req, res, body, url, options) {
  const proof = proofFor(url.searchParams.get('nonce') ?? '');
  const changed = proof.slice(0, -1) + (proof.endsWith('A') ? 'B' : 'A');
  let text = (options.body ?? '').replaceAll('$PROOF_CHANGED', changed).replaceAll('$PROOF', proof);
  if (options.padTo !== undefined) text = text.padEnd(options.padTo, ' ');
  const send = () => {
    const headers = { 'content-type': 'application/json', ...(options.headers ?? {}) };
    if (options.declaredLength !== undefined) {
      headers['content-length'] = String(options.declaredLength);
    } else if (options.lengthHeader !== false && !options.stallAfterHead) {
      headers['content-length'] = String(Buffer.byteLength(text));
    }
    res.writeHead(options.status ?? 200, headers);
    if (options.stallAfterHead) {
      res.flushHeaders();
      // Writes complete in order: an empty one completes after the head's.
      const sent = () => fs.writeFileSync(options.headSentFile, '');
      if (options.headSentFile !== undefined) res.socket.write('', sent);
      return;
    }
    if (options.declaredLength !== undefined) return res.write(text);
    res.write(text);
    return res.end();
  };
  afterHold(options.holdFile, () => setTimeout(send, options.delayMs ?? 0));
}

// The connection is dropped without an answer.
function destroy(req) {
  req.socket.destroy();
}

// A request on a connection that has carried an earlier one is dropped
// without an answer; the first on a connection gets the route's normal one.
// A client that reuses an open connection finds it dead after sending and
// must send the request again, body and all, on a new one.
function dropReused(req, res, body, url, options, route) {
  if (req.socket.requestsSeen > 1) return destroy(req);
  return ROUTE_MODES[route].normal(req, res, body, url);
}

let theServer = null;
// Requests seen per route, for modes that change after a count.
const seen = {};

// The server stops listening and the connection is dropped: the port is
// closed from then on, while the process lives.
function close(req) {
  theServer.close();
  req.socket.destroy();
}

// The normal answer for the first `count` requests of the route, then the
// scripted `answer` with the other options.
function failAfter(req, res, body, url, options, route) {
  if (seen[route] <= (options.count ?? 0)) return ROUTE_MODES[route].normal(req, res, body, url);
  return answer(req, res, body, url, options);
}

// How each phase behaves, by mode. Later tests add misbehaviour here: a new
// entry in the right table is all a new mode needs.
const STARTUP_MODES = {
  normal(server) {
    server.listen(Number(process.env.VK_ENGINE_PORT) || 0, '127.0.0.1', () => {
      const { port } = server.address();
      process.stdout.write(`VK_ENGINE_READY ${JSON.stringify({ port })}\n`);
    });
  },
};

const ROUTE_MODES = {
  readyz: {
    normal(req, res, body, url) {
      const nonce = url.searchParams.get('nonce');
      if (nonce === null) return sendJson(res, 400, '{"error":"nonce missing"}');
      return sendJson(res, 200, JSON.stringify({ ok: true, proof: proofFor(nonce) }));
    },
    answer,
    destroy,
  },
  health: {
    normal(req, res) {
      const ephe = process.env.VK_EPHE_PATH;
      const ephemerisPresent = ephe !== undefined && ephe !== '' && fs.existsSync(ephe);
      return sendJson(res, 200, JSON.stringify({ ok: true, ephemerisPresent }));
    },
    answer,
    destroy,
    close,
    failAfter,
  },
  post: {
    // Echoes the body's JSON text unchanged beside the path.
    normal(req, res, body, url) {
      if (req.headers.authorization !== `Bearer ${token}`) {
        return sendJson(res, 401, '{"error":"unauthorized"}');
      }
      if (!(req.headers['content-type'] ?? '').startsWith('application/json')) {
        return sendJson(res, 415, '{"error":"content-type must be application/json"}');
      }
      const text = body.toString('utf8');
      try {
        JSON.parse(text);
      } catch {
        return sendJson(res, 400, '{"error":"body is not JSON"}');
      }
      return sendJson(res, 200, `{"body":${text},"path":${JSON.stringify(url.pathname)}}`);
    },
    answer,
    destroy,
    dropReused,
  },
  // Takes any body, JSON or not, and answers with its size only.
  sink: {
    normal(req, res, body) {
      return sendJson(res, 200, JSON.stringify({ size: body.length }));
    },
    dropReused,
  },
};

function routeOf(req, url) {
  if (req.method === 'GET' && url.pathname === '/api/readyz') return 'readyz';
  if (req.method === 'GET' && url.pathname === '/api/health') return 'health';
  if (req.method === 'POST' && url.pathname === '/api/sink') return 'sink';
  if (req.method === 'POST' && url.pathname.startsWith('/api/')) return 'post';
  return null;
}

function handle(req, res) {
  req.socket.requestsSeen = (req.socket.requestsSeen ?? 0) + 1;
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'https://127.0.0.1');
    try {
      logRequest(req, body);
      const route = routeOf(req, url);
      if (route === null) return sendJson(res, 404, '{"error":"not found"}');
      seen[route] = (seen[route] ?? 0) + 1;
      const { mode, options } = controlFor(route);
      const behave = ROUTE_MODES[route][mode];
      if (behave === undefined) {
        return sendJson(res, 500, JSON.stringify({ error: `unknown ${route} mode ${mode}` }));
      }
      return behave(req, res, body, url, options, route);
    } catch (error) {
      return sendJson(res, 500, JSON.stringify({ error: String(error) }));
    }
  });
}

function main() {
  writeStartRecord();
  if (!token) {
    process.stderr.write('VK_ENGINE_TOKEN is not set\n');
    process.exit(2);
  }
  // Our parent holds our standard input open while it lives; its end means
  // the test process is gone, and we must not outlive it.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();

  const { mode, options } = controlFor('startup');
  const start = STARTUP_MODES[mode];
  if (start === undefined) {
    process.stderr.write(`unknown startup mode ${mode}\n`);
    process.exit(3);
  }
  const server = https.createServer(
    { key: process.env.VK_ENGINE_TLS_KEY, cert: process.env.VK_ENGINE_TLS_CERT },
    handle,
  );
  theServer = server;
  start(server, options);
}

main();
