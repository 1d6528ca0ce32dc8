// A JSON reader and canonical writer for the Node peers and references. It
// shares nothing with the C++ code: integers are kept exact and apart from
// doubles (1 and 1.0 are different values), object keys are ordered by UTF-16
// code units, and digests use node's SHA-256.
//
// Values: null, true, false, {uint: BigInt}, {nint: BigInt}, {dbl: Number},
// {str: String}, {arr: [...]}, {obj: Map<String, value>}.

import { createHash } from 'node:crypto';

export const U64_MAX = (1n << 64n) - 1n;
export const I64_MIN = -(1n << 63n);

export const str = (s) => ({ str: s });
export const arr = (a) => ({ arr: a });
export const obj = (entries) => ({ obj: new Map(entries) });
export const uint = (n) => ({ uint: BigInt(n) });
export const dbl = (d) => ({ dbl: d });

export class JsonFailure extends Error {}

// True when a string holds no unpaired surrogate (String.prototype.isWellFormed
// arrived only with Node 20).
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
export const isWellFormedText = (s) => !LONE_SURROGATE.test(s);

export function fail(message) {
  throw new JsonFailure(message);
}

export const isObj = (v) => v !== null && typeof v === 'object' && v.obj instanceof Map;
export const isArr = (v) => v !== null && typeof v === 'object' && Array.isArray(v.arr);
export const isStr = (v) => v !== null && typeof v === 'object' && typeof v.str === 'string';
export const isNum = (v) =>
  v !== null && typeof v === 'object' && ('uint' in v || 'nint' in v || 'dbl' in v);
export const isBool = (v) => v === true || v === false;

// Reads exactly one JSON value with only JSON white space around it.
// Options: maxDepth, the number of nested arrays and objects accepted (one
// more fails); duplicateKeys, 'reject' (a key twice in one object fails) or
// 'last' (the later value wins). Strings must be Unicode (no unpaired
// surrogate escape); a number beyond the double range fails.
export function parseJson(text, { maxDepth = 512, duplicateKeys = 'reject' } = {}) {
  let i = 0;
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const expect = (c) => {
    if (text[i] !== c) fail(`expected '${c}' at ${i}`);
    i++;
  };
  const open = (depth) => {
    if (depth + 1 > maxDepth) fail('nesting too deep');
    i++;
  };
  const value = (depth) => {
    ws();
    const c = text[i];
    if (c === '{') {
      open(depth);
      const map = new Map();
      ws();
      if (text[i] === '}') {
        i++;
        return { obj: map };
      }
      for (;;) {
        ws();
        const key = string();
        if (duplicateKeys === 'reject' && map.has(key)) fail(`duplicate key ${key}`);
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
      open(depth);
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
    let decoded;
    try {
      decoded = JSON.parse(text.slice(start, i));
    } catch (error) {
      fail(`bad string at ${start}: ${error.message}`);
    }
    if (!isWellFormedText(decoded)) fail('unpaired surrogate in string');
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
export function doubleText(d) {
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

const NEEDS_ESCAPE = /["\\\u0000-\u001f]/g;

export function stringText(s) {
  return `"${s.replace(NEEDS_ESCAPE, (ch) => ESCAPES[ch] ?? `\\u00${ch.charCodeAt(0).toString(16).padStart(2, '0')}`)}"`;
}

// JS strings are UTF-16, so the relational operators give code-unit order.
export const utf16Order = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

export function canonical(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if ('uint' in v || 'nint' in v) return String(v.uint ?? v.nint);
  if ('dbl' in v) return doubleText(v.dbl);
  if ('str' in v) return stringText(v.str);
  // Concatenation (not join) keeps large texts as ropes until they are used.
  let out = '';
  if ('arr' in v) {
    for (const e of v.arr) out += (out === '' ? '[' : ',') + canonical(e);
    return out === '' ? '[]' : `${out}]`;
  }
  const keys = [...v.obj.keys()].sort(utf16Order);
  for (const k of keys)
    out += `${out === '' ? '{' : ','}${stringText(k)}:${canonical(v.obj.get(k))}`;
  return out === '' ? '{}' : `${out}}`;
}

const FORBIDDEN = new Set(['__proto__', 'constructor', 'prototype']);

export function hasForbiddenKey(v) {
  if (v === null || typeof v !== 'object') return false;
  if ('arr' in v) return v.arr.some(hasForbiddenKey);
  if ('obj' in v) {
    for (const [k, child] of v.obj) if (FORBIDDEN.has(k) || hasForbiddenKey(child)) return true;
  }
  return false;
}

export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

export const utf8 = (s) => Buffer.from(s, 'utf8');

// The SHA-256 of the canonical text; a value with a forbidden key has none.
export function digest(v) {
  if (hasForbiddenKey(v)) fail('forbidden key');
  return sha256Hex(utf8(canonical(v)));
}
