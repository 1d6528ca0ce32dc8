// Reads one IEEE 754 bit pattern per line (16 hex digits, big-endian) and
// writes JSON.stringify of that double, one per line.
'use strict';
const input = require('fs').readFileSync(0, 'utf8');
const buffer = Buffer.alloc(8);
const out = [];
for (const line of input.split('\n')) {
  if (line === '') continue;
  buffer.write(line, 'hex');
  out.push(JSON.stringify(buffer.readDoubleBE(0)));
}
process.stdout.write(out.join('\n') + '\n');
