// An independent SipHash written from the paper's description with BigInt
// arithmetic. Prints, for messages 00, 00 01, ... of 0 to 63 bytes under the
// key 00..0f, one line per message and variant:
//   <variant> <length> <hex output, little-endian words in order>
// with variants 2-4-64, 2-4-128 and 1-3-128. The test checks the 2-4 lines
// against libsodium first, so the 1-3 lines come from a proven routine.
"use strict";

const MASK = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & MASK;

function sipRound(v) {
  v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
  v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16); v[3] ^= v[2];
  v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21); v[3] ^= v[0];
  v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
}

function readLe64(bytes, at) {
  let word = 0n;
  for (let i = 7; i >= 0; i--) word = (word << 8n) | BigInt(bytes[at + i]);
  return word;
}

function sipHash(c, d, wide, key, message) {
  const k0 = readLe64(key, 0);
  const k1 = readLe64(key, 8);
  const v = [k0 ^ 0x736f6d6570736575n, k1 ^ 0x646f72616e646f6dn,
             k0 ^ 0x6c7967656e657261n, k1 ^ 0x7465646279746573n];
  if (wide) v[1] ^= 0xeen;
  // Pad: the message, zeros to a multiple of 8 less one, then the length byte.
  const padded = Buffer.alloc((Math.floor(message.length / 8) + 1) * 8);
  message.copy(padded);
  padded[padded.length - 1] = message.length & 0xff;
  for (let at = 0; at < padded.length; at += 8) {
    const m = readLe64(padded, at);
    v[3] ^= m;
    for (let r = 0; r < c; r++) sipRound(v);
    v[0] ^= m;
  }
  v[2] ^= wide ? 0xeen : 0xffn;
  for (let r = 0; r < d; r++) sipRound(v);
  const words = [v[0] ^ v[1] ^ v[2] ^ v[3]];
  if (wide) {
    v[1] ^= 0xddn;
    for (let r = 0; r < d; r++) sipRound(v);
    words.push(v[0] ^ v[1] ^ v[2] ^ v[3]);
  }
  return words.map((w) => {
    const out = Buffer.alloc(8);
    out.writeBigUInt64LE(w);
    return out.toString("hex");
  }).join("");
}

const key = Buffer.from([...Array(16).keys()]);
const lines = [];
for (let length = 0; length < 64; length++) {
  const message = Buffer.from([...Array(length).keys()]);
  lines.push(`2-4-64 ${length} ${sipHash(2, 4, false, key, message)}`);
  lines.push(`2-4-128 ${length} ${sipHash(2, 4, true, key, message)}`);
  lines.push(`1-3-128 ${length} ${sipHash(1, 3, true, key, message)}`);
}
process.stdout.write(lines.join("\n") + "\n");
