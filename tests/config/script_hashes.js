// Prints the policy hash source of every script file (.js or .mjs, any case)
// under a folder, in byte order of their paths: the oracle for the table's
// script-hash list.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

function walk(folder, prefix, out) {
  for (const name of fs.readdirSync(folder)) {
    const full = path.join(folder, name);
    const key = prefix + "/" + name;
    if (fs.statSync(full).isDirectory()) walk(full, key, out);
    else out.push({ key, full });
  }
}

const files = [];
walk(process.argv[2], "", files);
files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
for (const { key, full } of files) {
  if (!/\.m?js$/i.test(key)) continue;
  const digest = crypto.createHash("sha256").update(fs.readFileSync(full)).digest("base64");
  process.stdout.write(`'sha256-${digest}'\n`);
}
