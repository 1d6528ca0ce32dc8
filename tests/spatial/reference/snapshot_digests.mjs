// Independent reference for the provenance digest and the content hash of a
// floor-plan snapshot. It shares nothing with the C++ code: its own JSON reader
// (which keeps integers apart from doubles), its own canonical writer and
// node's SHA-256. The C++ tests run it and compare digests byte for byte.
//
// Usage:
//   node snapshot_digests.mjs --snapshot FILE [--parent HEX] [--command ID]...
//                             [--state TEXT] [--canonical]
// Prints "provenanceDigest=<hex>" and "contentHash=<hex>" on two lines, or with
// --canonical the canonical text of the snapshot alone. Exits 1 with a message
// on stderr when the input cannot be read or has the wrong shape.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const U64_MAX = (1n << 64n) - 1n;
const I64_MIN = -(1n << 63n);

// Values: null, true, false, {uint: BigInt}, {nint: BigInt}, {dbl: Number},
// {str: String}, {arr: [...]}, {obj: Map<String, value>}.
const str = (s) => ({ str: s });
const arr = (a) => ({ arr: a });
const obj = (entries) => ({ obj: new Map(entries) });

function fail(message) {
  throw new Error(message);
}

function parseJson(text) {
  let i = 0;
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const expect = (c) => {
    if (text[i] !== c) fail(`expected '${c}' at ${i}`);
    i++;
  };
  const value = (depth) => {
    if (depth > 512) fail('nesting too deep');
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const map = new Map();
      ws();
      if (text[i] === '}') {
        i++;
        return { obj: map };
      }
      for (;;) {
        ws();
        const key = string();
        if (map.has(key)) fail(`duplicate key ${key}`);
        ws();
        expect(':');
        map.set(key, value(depth + 1));
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        expect('}');
        return { obj: map };
      }
    }
    if (c === '[') {
      i++;
      const items = [];
      ws();
      if (text[i] === ']') {
        i++;
        return { arr: items };
      }
      for (;;) {
        items.push(value(depth + 1));
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        expect(']');
        return { arr: items };
      }
    }
    if (c === '"') return { str: string() };
    if (text.startsWith('true', i)) {
      i += 4;
      return true;
    }
    if (text.startsWith('false', i)) {
      i += 5;
      return false;
    }
    if (text.startsWith('null', i)) {
      i += 4;
      return null;
    }
    return number();
  };
  const string = () => {
    const start = i;
    expect('"');
    while (i < text.length && text[i] !== '"') {
      if (text[i] === '\\') i++;
      else if (text.charCodeAt(i) < 0x20) fail('raw control character in string');
      i++;
    }
    expect('"');
    // The escape grammar is JSON's own, so the platform decoder reads the token.
    const decoded = JSON.parse(text.slice(start, i));
    if (!decoded.isWellFormed()) fail('unpaired surrogate in string');
    return decoded;
  };
  const number = () => {
    const pattern = /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
    pattern.lastIndex = i;
    const m = pattern.exec(text);
    if (!m) fail(`unexpected character at ${i}`);
    i += m[0].length;
    if (m[2] === undefined && m[3] === undefined) {
      const n = BigInt(m[0]);
      if (n >= 0n && n <= U64_MAX) return { uint: n };
      if (n < 0n && n >= I64_MIN) return { nint: n };
    }
    const d = Number(m[0]);
    if (!Number.isFinite(d)) fail('number out of double range');
    return { dbl: d };
  };
  const result = value(0);
  ws();
  if (i !== text.length) fail(`trailing text at ${i}`);
  return result;
}

// A double's text: the shortest round-trip digits as ECMAScript writes them,
// except that an integral value below 10^16 keeps a ".0".
function doubleText(d) {
  if (!Number.isFinite(d)) fail('non-finite double');
  if (d === 0) return '0';
  const text = String(d);
  if (Number.isInteger(d) && Math.abs(d) < 1e16) return `${text}.0`;
  return text;
}

const ESCAPES = {
  '"': '\\"',
  '\\': '\\\\',
  '\b': '\\b',
  '\t': '\\t',
  '\n': '\\n',
  '\f': '\\f',
  '\r': '\\r',
};

function stringText(s) {
  let out = '"';
  for (const ch of s) {
    if (ESCAPES[ch] !== undefined) out += ESCAPES[ch];
    else if (ch.charCodeAt(0) < 0x20) out += `\\u00${ch.charCodeAt(0).toString(16).padStart(2, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}

// JS strings are UTF-16, so the relational operators give code-unit order.
const utf16Order = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function canonical(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if ('uint' in v || 'nint' in v) return String(v.uint ?? v.nint);
  if ('dbl' in v) return doubleText(v.dbl);
  if ('str' in v) return stringText(v.str);
  if ('arr' in v) return `[${v.arr.map(canonical).join(',')}]`;
  const keys = [...v.obj.keys()].sort(utf16Order);
  return `{${keys.map((k) => `${stringText(k)}:${canonical(v.obj.get(k))}`).join(',')}}`;
}

const FORBIDDEN = new Set(['__proto__', 'constructor', 'prototype']);

function hasForbiddenKey(v) {
  if (v === null || typeof v !== 'object') return false;
  if ('arr' in v) return v.arr.some(hasForbiddenKey);
  if ('obj' in v) {
    for (const [k, child] of v.obj) if (FORBIDDEN.has(k) || hasForbiddenKey(child)) return true;
  }
  return false;
}

function digest(v) {
  if (hasForbiddenKey(v)) fail('forbidden key');
  return createHash('sha256').update(Buffer.from(canonical(v), 'utf8')).digest('hex');
}

const COLLECTIONS = [
  'sites',
  'terrainSurfaces',
  'buildings',
  'levels',
  'spaces',
  'elements',
  'assetDefinitions',
  'assetInstances',
];

const field = (v, key) => (v && v.obj instanceof Map ? v.obj.get(key) : undefined);
const textOf = (v) => (v && typeof v === 'object' && 'str' in v ? v.str : fail('expected text'));

function extensionEntries(owner, prefix, extensions) {
  if (!extensions || !Array.isArray(extensions.arr)) fail('extensions is not an array');
  return extensions.arr.map((entry) => {
    if (!(entry?.obj instanceof Map)) fail('extension entry is not an object');
    const version = field(entry, 'version');
    if (!version || (version.uint === undefined && version.nint === undefined)) {
      fail('extension version is not an integer');
    }
    const namespace = textOf(field(entry, 'namespace'));
    const path = `${prefix}/extensions/${namespace}@${version.uint ?? version.nint}/provenance`;
    return { owner, path, provenance: field(entry, 'provenance') };
  });
}

function provenanceDigest(snapshot) {
  const metadata = field(snapshot, 'metadata');
  if (!(metadata?.obj instanceof Map)) fail('metadata is not an object');
  const owner = `project:${textOf(field(metadata, 'projectId'))}`;
  const entries = [{ owner, path: 'metadata/provenance', provenance: field(metadata, 'provenance') }];
  entries.push(...extensionEntries(owner, 'metadata', field(metadata, 'extensions')));
  for (const collection of COLLECTIONS) {
    const list = field(snapshot, collection);
    if (!list || !Array.isArray(list.arr)) fail(`${collection} is not an array`);
    for (const entity of list.arr) {
      if (!(entity?.obj instanceof Map)) fail('entity is not an object');
      const id = textOf(field(entity, 'id'));
      const prefix = `${collection}/${id}`;
      entries.push({ owner: id, path: `${prefix}/provenance`, provenance: field(entity, 'provenance') });
      entries.push(...extensionEntries(id, prefix, field(entity, 'extensions')));
    }
  }
  const bytes = (s) => Buffer.from(s, 'utf8');
  // Array.prototype.sort is stable.
  entries.sort(
    (a, b) =>
      Buffer.compare(bytes(a.owner), bytes(b.owner)) || Buffer.compare(bytes(a.path), bytes(b.path)),
  );
  for (const e of entries) if (e.provenance === undefined) fail('missing provenance');
  return digest(
    arr(entries.map((e) => obj([['owner', str(e.owner)], ['path', str(e.path)], ['provenance', e.provenance]]))),
  );
}

function contentHash(parent, snapshot, commandIds, state, provenance) {
  return digest(
    obj([
      ['schemaVersion', { uint: 2n }],
      ['parentContentHash', parent === null ? null : str(parent)],
      ['normalizedSnapshot', snapshot],
      ['orderedCommandIds', arr(commandIds.map(str))],
      ['verificationState', str(state)],
      ['provenanceDigest', str(provenance)],
    ]),
  );
}

function main(argv) {
  let file = null;
  let parent = null;
  let state = 'DRAFT';
  let printCanonical = false;
  const commands = [];
  for (let k = 0; k < argv.length; k++) {
    const flag = argv[k];
    if (flag === '--canonical') {
      printCanonical = true;
      continue;
    }
    const next = argv[++k];
    if (next === undefined) fail(`missing value after ${flag}`);
    if (flag === '--snapshot') file = next;
    else if (flag === '--parent') parent = next;
    else if (flag === '--command') commands.push(next);
    else if (flag === '--state') state = next;
    else fail(`unknown flag ${flag}`);
  }
  if (file === null) fail('--snapshot is required');
  const snapshot = parseJson(readFileSync(file, 'utf8'));
  if (printCanonical) {
    process.stdout.write(canonical(snapshot));
    return;
  }
  const provenance = provenanceDigest(snapshot);
  process.stdout.write(`provenanceDigest=${provenance}\n`);
  process.stdout.write(`contentHash=${contentHash(parent, snapshot, commands, state, provenance)}\n`);
}

try {
  main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`snapshot_digests: ${error.message}\n`);
  process.exit(1);
}
