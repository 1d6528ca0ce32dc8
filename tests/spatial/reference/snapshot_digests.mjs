// Independent reference for the provenance digest and the content hash of a
// floor-plan snapshot. It shares nothing with the C++ code: the Node peers' own
// JSON reader (which keeps integers apart from doubles), canonical writer and
// node's SHA-256 (tests/peers/lib/exact_json.mjs). The C++ tests run it and
// compare digests byte for byte.
//
// Usage (also a module: provenanceDigest and contentHash are exported):
//   node snapshot_digests.mjs --snapshot FILE [--parent HEX] [--command ID]...
//                             [--state TEXT] [--canonical]
// Prints "provenanceDigest=<hex>" and "contentHash=<hex>" on two lines, or with
// --canonical the canonical text of the snapshot alone. Exits 1 with a message
// on stderr when the input cannot be read or has the wrong shape.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { arr, canonical, digest, fail, obj, parseJson, str } from '../../peers/lib/exact_json.mjs';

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

export function provenanceDigest(snapshot) {
  const metadata = field(snapshot, 'metadata');
  if (!(metadata?.obj instanceof Map)) fail('metadata is not an object');
  const owner = `project:${textOf(field(metadata, 'projectId'))}`;
  const entries = [
    { owner, path: 'metadata/provenance', provenance: field(metadata, 'provenance') },
  ];
  entries.push(...extensionEntries(owner, 'metadata', field(metadata, 'extensions')));
  for (const collection of COLLECTIONS) {
    const list = field(snapshot, collection);
    if (!list || !Array.isArray(list.arr)) fail(`${collection} is not an array`);
    for (const entity of list.arr) {
      if (!(entity?.obj instanceof Map)) fail('entity is not an object');
      const id = textOf(field(entity, 'id'));
      const prefix = `${collection}/${id}`;
      entries.push({
        owner: id,
        path: `${prefix}/provenance`,
        provenance: field(entity, 'provenance'),
      });
      entries.push(...extensionEntries(id, prefix, field(entity, 'extensions')));
    }
  }
  const bytes = (s) => Buffer.from(s, 'utf8');
  // Array.prototype.sort is stable.
  entries.sort(
    (a, b) =>
      Buffer.compare(bytes(a.owner), bytes(b.owner)) ||
      Buffer.compare(bytes(a.path), bytes(b.path)),
  );
  for (const e of entries) if (e.provenance === undefined) fail('missing provenance');
  return digest(
    arr(
      entries.map((e) =>
        obj([
          ['owner', str(e.owner)],
          ['path', str(e.path)],
          ['provenance', e.provenance],
        ]),
      ),
    ),
  );
}

export function contentHash(parent, snapshot, commandIds, state, provenance) {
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
  process.stdout.write(
    `contentHash=${contentHash(parent, snapshot, commands, state, provenance)}\n`,
  );
}

// Run as a program; imported (by the legacy snapshot generator), only the two
// digests are used.
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`snapshot_digests: ${error.message}\n`);
    process.exit(1);
  }
}
