// For each line [input, base-or-null] of the file named on the command line,
// prints the href that Node.js's WHATWG URL parser gives, or null when it
// refuses the input. The reference for the URL parser's tests.
'use strict';
const fs = require('fs');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [input, base] = JSON.parse(line);
  let href = null;
  try {
    href = base === null ? new URL(input).href : new URL(input, base).href;
  } catch (_) {
    href = null;
  }
  out.push(JSON.stringify(href));
}
process.stdout.write(out.join('\n') + '\n');
