// Generator and independent oracle of pre-migration snapshots. It shares
// nothing with the C++ code: the Node peers' exact JSON reader and canonical
// writer (../lib/exact_json.mjs), node's SHA-256 and base64, and its own
// reading of the legacy source rules and of the snapshot rules.
//
// Usage:
//   node generate.mjs --scenario FILE --out DIR [lies] [--pad-to BYTES]
//       Builds the snapshot a scenario describes and writes DIR/snapshot.json
//       (the document), DIR/checksum.txt (the snapshot checksum to pass with
//       it) and DIR/expected.json (what parsing the two must give).
//       Lies: --lie-status KEY=STATUS, --lie-warnings KEY=CODE,CODE (empty for
//       none), --lie-inventory-checksum, --lie-snapshot-checksum. A padded
//       snapshot also comes as DIR/snapshot.short.json, the document without
//       its padding, which expected.json's "padding" gives: that many "x"
//       characters appended to the IndexedDB record's "dataUrl" restore it
//       (a reader of large snapshots need not read all of it as JSON).
//   node generate.mjs --cases FILE --out FILE [--seeds DIR]
//       The same for many scenarios at once: FILE is {"name": scenario, ...};
//       the output is {"name": {"snapshot", "checksum", "expected"}, ...}.
//       --seeds also writes fuzzing seeds: each snapshot to
//       DIR/legacy_snapshot/NAME.json, and each present localStorage text
//       that is well-formed to DIR/legacy_source/NAME-ROW as the row's index
//       byte followed by the text in UTF-8.
//   node generate.mjs --content FILE --out FILE
//       Judges legacy source texts alone: FILE is {"cases": [{"key", "text"
//       or "units"}, ...]}; the output is [{"valid": true, "value": canonical
//       text} or {"valid": false}, ...] in the same order.
//   node generate.mjs --labels FILE
//       Writes the placement label text.
//   node generate.mjs --revision FILE --out FILE
//       The migration revision of a scenario: FILE is {"scenario", and
//       optionally "ownerId", "backupId", "projectId", "revisionId",
//       "commandId", "title", "locale", "organizationId"}; the output is
//       {"checksum", "present", "snapshot", "project" (the project create
//       input), "input" (the revision append input with its report),
//       "warnings" (the floor plan's conversion warnings), "artifacts" (the
//       artifact put input of every source the report imports as an
//       artifact, in registry order), "values" (each present source's value,
//       null when MALFORMED)}.
//   node generate.mjs --session FILE --out FILE
//       A run's whole road as vk-invoke calls: FILE is the --revision request
//       with optionally "runId", "artifactPrefix" (of the artifact ids,
//       "artifact-"), "day" (of every time stamp, "2024-05-01") and "until"
//       (the last stage reached, "LEGACY_HIDDEN"); the output is {"runId",
//       "ownerId", "backupId", "projectId", "revisionId",
//       "inventoryChecksum", "sourceCount", "snapshot", "calls" (each {"id":
//       label, "cmd", "args"}), "items" (each present source's item id and
//       settled item), "artifacts"}.
//
// Scenario: {"sources": {KEY: SOURCE, ...}, "declare": {KEY: {"parsedStatus",
// "warnings"}}, "lieInventoryChecksum", "lieSnapshotChecksum", "padTo",
// "mutations": [...], "layout": "canonical" | "reversed"}. A key absent from
// "sources" is a missing source. SOURCE is {"text": string} or {"units":
// [UTF-16 code units]} for a localStorage key (optionally "base64":
// "unpadded" or "line-break" to mis-encode the raw bytes), or {"records":
// JSON} for the IndexedDB key. Mutations change the finished document before
// its checksum is taken: {"op": "set", "path": [...], "value": JSON},
// {"op": "delete", "path": [...]}, {"op": "swap", "path": [...], "a": I,
// "b": J}, {"op": "append", "path": [...], "value": JSON}. "padTo" grows the
// IndexedDB record's "dataUrl" (adding the record when the source is missing)
// until the canonical text has exactly that many bytes. "layout" "reversed"
// writes the document with its members in reverse order and with white space.
//
// expected.json: {"checksum", "canonicalSize", "result"} and, when padded,
// "padding"; "result" is {"error": CODE} or {"ok": {"inventoryChecksum",
// "sources": [{"sourceKey", "sourceChecksum", "parsedStatus", "role",
// "warnings", "value"}, ...], "floorPlan"}}, where a value is its canonical
// text, {"sha256": hex} of that text when it is over 1 MiB, or null.
// Exits 1 with a message on stderr when an input cannot be used.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  JsonFailure,
  arr,
  canonical,
  dbl,
  digest,
  doubleText,
  fail,
  isArr,
  isBool,
  isNum,
  isObj,
  isStr,
  isWellFormedText,
  obj,
  parseJson,
  sha256Hex,
  str,
  stringText,
  uint,
  utf16Order,
  utf8,
} from '../lib/exact_json.mjs';
import { contentHash, provenanceDigest } from '../../spatial/reference/snapshot_digests.mjs';

const PLACEMENT_LABELS = [
  'AC / cooling / heat-rejecting units',
  'Accounts / cash / finance',
  'Accounts / finance / cashier seat',
  'Adjacent-land / extension purchase',
  'Aisle / gallery / Brahmasthān flow',
  'Balcony / verandah',
  'Bathroom (no WC)',
  'Beam over bed / stove / seat',
  'Beehives / apiary',
  'Biogas plant / gobar-gas',
  'Boiler / furnace / thermal / kiln / oven',
  'Boundary wall (S & W)',
  'Boundary wall / hedge',
  'Brahmasthān (CENTER)',
  'Brahmasthān (CENTER) — plot',
  'Brahmasthān (centre / Ākāśa)',
  'Brahmasthān (centre)',
  'Brahmasthān (field center)',
  'Brahmasthān / CENTER',
  'Brand / logo / awards wall',
  'Canteen / kitchen',
  'Cash counter / till — School A (Kubera / N-NE)',
  'Cash counter / till — School B (Agni / SE)',
  'Cash drawer opening direction',
  'Cash locker / safe',
  'Cattle shed / gauśālā / dairy',
  "Children's bedroom",
  'Chimney',
  'Conference room / boardroom',
  'Corner plot: NE-corner (roads N & E)',
  'Corner plot: NW-corner (roads N & W)',
  'Corner plot: SE-corner (roads S & E)',
  'Corner plot: SW-corner (roads S & W)',
  'Corner-cut by road: NE corner sliced',
  'Corner-cut by road: SW/SE/NW corner sliced',
  'Cut / Missing: NE corner',
  'Cut: N or E side',
  'Cut: NW corner',
  'Cut: SE corner',
  'Cut: SW corner / SW depressed-low',
  'DG / generator',
  'Diagonal / angled / skewed wall',
  'Dining',
  'Dining room',
  'Directors / senior management cabins',
  'Display racks / showcases / almirahs',
  "Door faces another flat's door",
  'Door faces lift / staircase / shaft',
  'Door opens anti-clockwise / into kitchen-toilet-bed',
  'Drainage / main outlet',
  'Effluent / waste / scrap / septic / ETP',
  'Electrical / DB / inverter / heaters / billing power',
  'Electrical panel / UPS / inverter / generator',
  'Electrical room / transformer / main panel / energy meter',
  'Employee workstations (general)',
  'Equipment repair / welding / blacksmith',
  'Expansion / open land',
  'Extended NE corner',
  'Extended NW corner',
  'Extended S corner',
  'Extended SE corner',
  'Extended SW corner',
  'Extended W corner',
  'Extension: NE (Vṛddhi)',
  'Extension: NW (Vāyavya)',
  'Extension: SE (Āgneya)',
  'Extension: SW',
  'FMCG / fast-turnover entrance (alt)',
  'Farmhouse / residence',
  'Fast-moving / ready-for-dispatch produce',
  'Finished-goods store / dispatch stock',
  'Flower garden / ornamental',
  'Fodder / hay / dry-grass store',
  'Garage / parking',
  'Generator / transformer / electrical panel',
  'Godown / store-room / back-stock',
  'Granary / silo / grain & produce storage',
  'Greenhouse / polyhouse',
  'Guest bedroom',
  'HR / Admin department',
  'Heavy / expensive / slow-moving goods',
  'Heavy idle / scrap machinery',
  'Heavy machinery / press / lathe / final-stage',
  'Heavy trees / garden',
  'Internal staircase (duplex)',
  'Junction: Dead-end / cul-de-sac / half-moon',
  'Kitchen',
  'Kitchen (builder-fixed)',
  'Kitchen-garden / nursery / saplings',
  'Labour / worker quarters',
  'Legal / compliance',
  'Light / fast-moving / FMCG / new arrivals',
  'Living / drawing room',
  'Loading–unloading / dispatch bay',
  'Main door (you control only your leaf)',
  'Main door / entrance',
  'Main entrance / front door',
  'Main entrance / shop facing',
  'Main gate / entry',
  'Main gate / produce-out gate',
  'Mandir / pūjā / God-photos',
  'Mannequins / hero display / attention-pull',
  'Manure / compost / cow-dung pit',
  'Master bedroom',
  'Mirror',
  "Mirrors (retail, to 'double' stock)",
  'Missing / cut E corner',
  'Missing / cut N corner',
  'Missing / cut NE corner',
  'Missing / cut NW corner',
  'Missing / cut S corner',
  'Missing / cut SE corner',
  'Missing / cut SW corner',
  'Missing / cut W corner',
  'Open sump / underground water storage',
  'Overall field slope & water-flow (master)',
  'Overhead / elevated storage water TANK (heavy static)',
  'Overhead / loft water tank',
  'Overhead tank / elevated water',
  'Overhead water tank',
  'Owner / MD / CEO cabin',
  'Owner / MD cabin + admin block',
  'Owner facing (sleep/desk)',
  "Owner's seat / cabin / gaddi",
  'Packaging',
  'Pantry / cafeteria / kitchenette',
  'Pantry / eatery cooking (if any)',
  'Parking — heavy / loaded vehicles',
  'Parking — light / staff vehicles',
  'Pesticide / chemical / agro-chemical store',
  'Plot lower/higher than road',
  'Plot shape / corners',
  'Plot shape: Circular / Oval',
  'Plot shape: Gomukhī (narrow front / wide rear)',
  'Plot shape: L-shaped',
  'Plot shape: Many-sided / irregular / kite',
  'Plot shape: Rectangle',
  'Plot shape: Square (Samacaturasra)',
  'Plot shape: Triangular (Trikoṇa)',
  'Plot shape: Śermukhī (wide front / narrow rear)',
  'Plot slope / levels',
  'Pond / lake / reservoir / water-harvesting / percolation pit',
  'Pooja / meditation / quiet room',
  'Poultry / small livestock',
  'Production / manufacturing floor',
  'Pūjā / Mandir',
  'Pūjā / mandir',
  'R&D / lab / QC / testing',
  'Raw-material store (bulk / slow stock)',
  'Raw-material store (fast-moving)',
  'Reception / visitors',
  'Reception desk + receptionist seat',
  'Road facing N or E (NE block)',
  'Road facing S (+E) Āgneya block',
  'Road facing S+W (Nairṛti block)',
  'Road facing W (+N) Vāyavya block',
  'Roads on 3 sides',
  'Roads on 4 sides (island plot)',
  'Rotating / movement machinery (mixers, crushers, conveyors, motors)',
  'Safe / cash locker / tijori',
  'Safe / tijori / vault / almirah',
  'Sales & marketing team',
  'Security / guard cabin',
  'Septic tank / soak pit',
  'Server room / IT / data center',
  "Shared wall carrying neighbour's toilet/kitchen",
  'Short crops / vegetables / lawn',
  'Signage / branding / hoarding',
  'Sleeping head direction',
  'Slope/Level: NE-high or SW-low (reverse)',
  'Slope/Level: NE-low & SW-high (Gajapṛṣṭha)',
  'Slope/Level: S-low / W-low',
  'Soil colour (varṇa)',
  'Soil smell / taste test',
  'Soil water-absorption / density test',
  'Solar pump / solar PV array',
  'Staff / salespersons seating',
  'Staircase',
  'Staircase / lift core (multi-floor office)',
  'Storage / almirah / archive / store room',
  'Store room',
  'Study / home office',
  'Study / office',
  'Surrounding: big tree (peepal / banyan / large)',
  'Surrounding: cremation / burial ground / slaughterhouse / hospital / jail',
  'Surrounding: electric pole / transformer / HT line',
  'Surrounding: sandwiched between two taller plots',
  'Surrounding: tall building / hill / tower',
  'Surrounding: temple / mosque / church',
  'Surrounding: water body (well/pond/river/pool/sea)',
  'Tall / heavy / deep-rooted trees (orchard canopy)',
  'Temple / prayer room',
  'Temple / shrine',
  'Thorny plants (cactus / acacia)',
  'Threshing / processing / drying floor (khalihān)',
  'Till vs entrance (universal)',
  'Toilet / WC',
  'Toilet / WC (builder-fixed)',
  'Toilet / washroom',
  'Toilet above pūjā / kitchen / bedroom (vertical)',
  'Tractor / vehicle / moving-implement shed',
  'Underground water / borewell / sump',
  'Underground śalya (bones/ash/anthill/termite/snake-hole/rock/scrap)',
  'Veedhi śūla / road-hit: E (Indra/Sūrya)',
  'Veedhi śūla / road-hit: N (Kubera)',
  'Veedhi śūla / road-hit: NE (Īśāna)',
  'Veedhi śūla / road-hit: NW (Vāyu)',
  'Veedhi śūla / road-hit: S (Yama)',
  'Veedhi śūla / road-hit: SE (Agni)',
  'Veedhi śūla / road-hit: SW (Nairṛti)',
  'Veedhi śūla / road-hit: W (Varuṇa)',
  'Waiting area / visitor lounge',
  'Washrooms / toilets',
  'Water (RO / cooler / borewell / basin)',
  'Water inlet / canal intake',
  'Water source / borewell / underground tank / sump',
  'Weighbridge',
  'Well / borewell / tube-well',
  "Workers' quarters / labour rest",
];

const REGISTRY = [
  ['vk-vastu-floorplan', 'LOCAL_STORAGE', 'CANONICAL_GEOMETRY', 'ACTIVE_REVISION'],
  ['vk-vastu-plan', 'LOCAL_STORAGE', 'ALTERNATE_GEOMETRY', 'RECOVERY_ARTIFACT'],
  ['vk-vastu-cad', 'LOCAL_STORAGE', 'ALTERNATE_GEOMETRY', 'RECOVERY_ARTIFACT'],
  ['vk-vastu-graph', 'LOCAL_STORAGE', 'ALTERNATE_GEOMETRY', 'RECOVERY_ARTIFACT'],
  ['vk-vastu-property', 'LOCAL_STORAGE', 'ATTACHMENT', 'REVISION_ATTACHMENT'],
  ['vk-vastu-dosha-placements', 'LOCAL_STORAGE', 'ATTACHMENT', 'REVISION_ATTACHMENT'],
  ['vk-vastu-ayadi-dims', 'LOCAL_STORAGE', 'ATTACHMENT', 'REVISION_ATTACHMENT'],
  ['vk-vastu-remedy-checklist', 'LOCAL_STORAGE', 'ATTACHMENT', 'REVISION_ATTACHMENT'],
  ['vk-vastu-plan-compare', 'LOCAL_STORAGE', 'REFERENCED_ARTIFACT', 'REFERENCED_ARTIFACT'],
  ['vk-vastu-3d-capture', 'LOCAL_STORAGE', 'REFERENCED_ARTIFACT', 'REFERENCED_ARTIFACT'],
  ['vk-vastu-world-jobs', 'LOCAL_STORAGE', 'REFERENCED_ARTIFACT', 'REFERENCED_ARTIFACT'],
  ['indexeddb:velkor-vastu/captures', 'INDEXED_DB', 'REFERENCED_ARTIFACT', 'REFERENCED_ARTIFACT'],
].map(([key, storageKind, role, destination]) => ({ key, storageKind, role, destination }));

const CAPTURE_ROW = 9;
const INDEXED_DB_ROW = 11;
const MAX_CANONICAL_BYTES = 16 * 1024 * 1024;
const TWO_TO_53 = 1n << 53n;

// ---------------------------------------------------------------------------
// Legacy source content.

const PROPERTY_TYPES = ['home', 'apartment', 'office', 'factory', 'shop', 'land', 'farm'];
const DIRECTION_KEYS = new Set([
  ...['N', 'E', 'S', 'W', 'NE', 'SE', 'SW', 'NW'],
  ...['NNE', 'ENE', 'ESE', 'SSE', 'SSW', 'WSW', 'WNW', 'NNW', 'CENTER'],
  ...['E', 'N', 'S', 'W'].flatMap((c) => [1, 2, 3, 4, 5, 6, 7, 8].map((d) => `${c}${d}`)),
]);
const LABELS = new Set(PLACEMENT_LABELS);
const DATA_IMAGE = 'data:image/';

// The characters with the Unicode White_Space property (String.prototype.trim
// also strips U+FEFF, which is not one of them).
const WHITE_SPACE = new Set(
  [
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
  ].map((c) => String.fromCharCode(c)),
);

function trimWhiteSpace(s) {
  let start = 0;
  let end = s.length;
  while (start < end && WHITE_SPACE.has(s[start])) start++;
  while (end > start && WHITE_SPACE.has(s[end - 1])) end--;
  return s.slice(start, end);
}

const TWO_TO_64 = 2 ** 64;
const MINUS_TWO_TO_63 = -(2 ** 63);

// Whole doubles become integers where they fit, so 1.0 and 1 are one value.
function normalizeNumbers(v) {
  if (v === null || typeof v !== 'object') return v;
  if ('dbl' in v) {
    const d = v.dbl;
    if (!Number.isInteger(d)) return v;
    if (d === 0) return { uint: 0n };
    if (d > 0 && d < TWO_TO_64) return { uint: BigInt(d) };
    if (d >= MINUS_TWO_TO_63 && d <= -1) return { nint: BigInt(d) };
    return v;
  }
  if ('arr' in v) return { arr: v.arr.map(normalizeNumbers) };
  if ('obj' in v) return { obj: new Map([...v.obj].map(([k, c]) => [k, normalizeNumbers(c)])) };
  return v;
}

function legacyRead(text) {
  try {
    return normalizeNumbers(parseJson(text, { maxDepth: 127, duplicateKeys: 'last' }));
  } catch (error) {
    if (error instanceof JsonFailure) return undefined;
    throw error;
  }
}

const numberValue = (v) => ('dbl' in v ? v.dbl : Number(v.uint ?? v.nint));
const isPositive = (v) => isNum(v) && numberValue(v) > 0;
const isNonEmptyText = (v) => isStr(v) && v.str.length > 0;
const textIs = (v, ...texts) => isStr(v) && texts.includes(v.str);
const member = (v, key) => v.obj.get(key);

function hasKeys(v, required, optional = []) {
  if (!isObj(v)) return false;
  if (!required.every((k) => v.obj.has(k))) return false;
  return [...v.obj.keys()].every((k) => required.includes(k) || optional.includes(k));
}

function isRfc3339(s) {
  const m =
    /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]{1,9})?(Z|[+-]([0-9]{2}):([0-9]{2}))$/.exec(
      s,
    );
  if (!m || s.length < 20 || s.length > 35) return false;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (m[8] !== 'Z' && (Number(m[9]) > 23 || Number(m[10]) > 59)) return false;
  return true;
}

const isPoint = (v) => hasKeys(v, ['x', 'y']) && isNum(member(v, 'x')) && isNum(member(v, 'y'));
const isPolygon = (v) => isArr(v) && v.arr.length >= 3 && v.arr.every(isPoint);

function outlineArea(polygon) {
  const points = polygon.arr.map((p) => [numberValue(member(p, 'x')), numberValue(member(p, 'y'))]);
  let sum = 0;
  for (let i = 0; i < points.length; i++) {
    const [x1, y1] = points[i];
    const [x2, y2] = points[(i + 1) % points.length];
    sum += x1 * y2 - y1 * x2;
  }
  return sum / 2;
}

function uniqueIds(items, check) {
  const seen = new Set();
  for (const item of items) {
    if (!check(item)) return false;
    const id = member(item, 'id');
    if (!isNonEmptyText(id) || seen.has(id.str)) return false;
    seen.add(id.str);
  }
  return true;
}

function isFloorPlan(v) {
  const required = ['id', 'version', 'units', 'scale', 'northHeading', 'northConfidence'];
  required.push('propertyType', 'outline', 'rooms', 'walls', 'openings', 'source', 'capturedAt');
  if (!hasKeys(v, required, ['furniture'])) return false;
  const m = (k) => member(v, k);
  const version = m('version');
  if (!isNonEmptyText(m('id')) || !(isNum(version) && version.uint === 1n)) return false;
  if (!textIs(m('units'), 'm') || !isPositive(m('scale')) || !isNum(m('northHeading')))
    return false;
  if (!textIs(m('northConfidence'), 'high', 'med', 'low', 'unset')) return false;
  if (!textIs(m('propertyType'), ...PROPERTY_TYPES)) return false;
  if (!textIs(m('source'), 'roomplan', 'ai-photo', 'manual', 'arcore')) return false;
  if (!isStr(m('capturedAt')) || !isRfc3339(m('capturedAt').str)) return false;
  if (!isPolygon(m('outline')) || !(Math.abs(outlineArea(m('outline'))) >= 0.000001)) return false;
  const isRoom = (r) =>
    hasKeys(r, ['id', 'name', 'polygon'], ['label']) &&
    isNonEmptyText(member(r, 'name')) &&
    (!r.obj.has('label') || isStr(member(r, 'label'))) &&
    isPolygon(member(r, 'polygon'));
  if (!isArr(m('rooms')) || !uniqueIds(m('rooms').arr, isRoom)) return false;
  const isWall = (w) =>
    hasKeys(w, ['id', 'from', 'to'], ['loadBearing']) &&
    isPoint(member(w, 'from')) &&
    isPoint(member(w, 'to')) &&
    (!w.obj.has('loadBearing') || isBool(member(w, 'loadBearing')));
  if (!isArr(m('walls')) || !uniqueIds(m('walls').arr, isWall)) return false;
  const isOpening = (o) =>
    hasKeys(o, ['id', 'kind', 'center'], ['width', 'isMain']) &&
    textIs(member(o, 'kind'), 'door', 'window', 'passage') &&
    (!o.obj.has('width') || isPositive(member(o, 'width'))) &&
    (!o.obj.has('isMain') || isBool(member(o, 'isMain'))) &&
    isPoint(member(o, 'center'));
  if (!isArr(m('openings')) || !uniqueIds(m('openings').arr, isOpening)) return false;
  if (m('openings').arr.filter((o) => member(o, 'isMain') === true).length > 1) return false;
  if (v.obj.has('furniture')) {
    const isItem = (f) =>
      hasKeys(f, ['id', 'category', 'center', 'w', 'd', 'rotation']) &&
      f.obj.size === 6 &&
      isNonEmptyText(member(f, 'category')) &&
      isPositive(member(f, 'w')) &&
      isPositive(member(f, 'd')) &&
      isNum(member(f, 'rotation')) &&
      isPoint(member(f, 'center'));
    if (!isArr(m('furniture')) || !uniqueIds(m('furniture').arr, isItem)) return false;
  }
  return true;
}

function isAyadi(v) {
  const optional = ['heightFt', 'ownerNakshatraIndex', 'ownerRashiIndex'];
  if (!hasKeys(v, ['lengthFt', 'widthFt'], optional)) return false;
  if (!isPositive(member(v, 'lengthFt')) || !isPositive(member(v, 'widthFt'))) return false;
  if (v.obj.has('heightFt') && !isPositive(member(v, 'heightFt'))) return false;
  const index = (key, max) => {
    if (!v.obj.has(key)) return true;
    const n = member(v, key);
    if (!isNum(n)) return false;
    const d = numberValue(n);
    return Math.trunc(d) === d && d >= 1 && d <= max;
  };
  return index('ownerNakshatraIndex', 27) && index('ownerRashiIndex', 12);
}

function isRemedyChecklist(v) {
  if (!isObj(v)) return false;
  for (const [name, checked] of v.obj) {
    if (name.length === 0 || trimWhiteSpace(name) !== name || name.length > 256) return false;
    if ([...name].some((c) => c.charCodeAt(0) < 0x20 || c === '\x7f')) return false;
    if (checked !== true) return false;
  }
  return true;
}

function captureImageOf(v) {
  if (isStr(v) && v.str.startsWith(DATA_IMAGE)) return v.str;
  if (!isObj(v)) return undefined;
  for (const key of ['dataUrl', 'image', 'imageData', 'capture']) {
    const c = member(v, key);
    if (isStr(c) && c.str.startsWith(DATA_IMAGE)) return c.str;
  }
  return undefined;
}

function placements(v) {
  let pairs;
  if (isObj(v)) {
    pairs = [...v.obj].map(([label, direction]) => [label, direction]);
  } else if (isArr(v)) {
    pairs = [];
    for (const e of v.arr) {
      if (!hasKeys(e, ['item', 'dirKey']) || e.obj.size !== 2 || !isStr(member(e, 'item'))) {
        return undefined;
      }
      pairs.push([member(e, 'item').str, member(e, 'dirKey')]);
    }
  } else {
    return undefined;
  }
  const accepted = new Set();
  const list = [];
  for (const [label, direction] of pairs) {
    if (label.length === 0 || trimWhiteSpace(label) !== label || label.length > 160)
      return undefined;
    if (!LABELS.has(label) || accepted.has(label)) return undefined;
    accepted.add(label);
    if (!isStr(direction)) return undefined;
    const key = trimWhiteSpace(direction.str).replace(/[a-z]/g, (c) => c.toUpperCase());
    if (!DIRECTION_KEYS.has(key)) return undefined;
    list.push([label, key]);
  }
  list.sort((a, b) => Buffer.compare(utf8(a[0]), utf8(b[0])));
  return arr(
    list.map(([label, key]) =>
      obj([
        ['dirKey', str(key)],
        ['item', str(label)],
      ]),
    ),
  );
}

const checked = (accept) => (text) => {
  const v = legacyRead(text);
  return v !== undefined && accept(v) ? v : undefined;
};

const CONTENT_RULES = {
  'vk-vastu-floorplan': checked(isFloorPlan),
  'vk-vastu-plan': checked((v) => isObj(v) || isArr(v)),
  'vk-vastu-cad': checked((v) => isObj(v) || isArr(v)),
  'vk-vastu-graph': checked(
    (v) => isObj(v) && isObj(member(v, 'graph') ?? null) && isObj(member(v, 'analysis') ?? null),
  ),
  'vk-vastu-property': (text) => {
    const trimmed = trimWhiteSpace(text);
    if (PROPERTY_TYPES.includes(trimmed)) return str(trimmed);
    const v = legacyRead(text);
    if (v === undefined) return undefined;
    let candidate = v;
    if (isObj(v) && v.obj.size === 1) candidate = member(v, 'id') ?? member(v, 'type') ?? null;
    return textIs(candidate, ...PROPERTY_TYPES) ? str(candidate.str) : undefined;
  },
  'vk-vastu-dosha-placements': (text) => {
    const v = legacyRead(text);
    return v === undefined ? undefined : placements(v);
  },
  'vk-vastu-ayadi-dims': checked(isAyadi),
  'vk-vastu-remedy-checklist': checked(isRemedyChecklist),
  'vk-vastu-plan-compare': checked((v) => isObj(v) || isArr(v)),
  'vk-vastu-3d-capture': (text) => {
    const trimmed = trimWhiteSpace(text);
    if (trimmed.startsWith(DATA_IMAGE)) return str(trimmed);
    const v = legacyRead(text);
    if (v === undefined) return undefined;
    const image = captureImageOf(v);
    return image === undefined ? undefined : str(image);
  },
  'vk-vastu-world-jobs': checked((v) => isObj(v) || isArr(v)),
};

// The value of a legacy source text, or undefined when the source is
// MALFORMED; `text` is null when the raw code units are not well-formed UTF-16.
function judgeSource(key, text) {
  if (text === null || !Object.hasOwn(CONTENT_RULES, key)) return undefined;
  return CONTENT_RULES[key](text);
}

// ---------------------------------------------------------------------------
// Reading a snapshot: the oracle.

const isLowerHex = (s) => typeof s === 'string' && /^[0-9a-f]{64}$/.test(s);
const isSafeCount = (v) => isNum(v) && 'uint' in v && v.uint < TWO_TO_53;
const exactKeys = (v, keys) =>
  isObj(v) && v.obj.size === keys.length && keys.every((k) => v.obj.has(k));

class Refused extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}
const refuse = (code = 'VALIDATION') => {
  throw new Refused(code);
};

function missingDigest(key) {
  return digest(
    obj([
      ['sourceKey', str(key)],
      ['state', str('MISSING')],
    ]),
  );
}

function capturesOf(v) {
  const own = captureImageOf(v);
  if (own !== undefined || !isArr(v)) return own;
  for (const e of v.arr) {
    const image = captureImageOf(e);
    if (image !== undefined) return image;
  }
  return undefined;
}

// Rows 9 and 11: both VALID become CONFLICTING with one of two codes.
function applyCaptureRule(derived) {
  const [a, b] = [derived[CAPTURE_ROW], derived[INDEXED_DB_ROW]];
  if (a.status !== 'VALID' || b.status !== 'VALID') return;
  const [x, y] = [capturesOf(a.content), capturesOf(b.content)];
  const code =
    x !== undefined && y !== undefined && x === y
      ? 'DUPLICATE_CAPTURE_SOURCE'
      : 'CONFLICTING_CAPTURE_SOURCE';
  for (const row of [a, b]) {
    row.status = 'CONFLICTING';
    row.warnings = [code];
  }
}

function unitsOfBytes(bytes) {
  const units = [];
  for (let i = 0; i < bytes.length; i += 2) units.push(bytes.readUInt16LE(i));
  return units;
}

function textOfUnits(units) {
  let text = '';
  for (let i = 0; i < units.length; i += 8192) {
    text += String.fromCharCode(...units.slice(i, i + 8192));
  }
  return isWellFormedText(text) ? text : null;
}

function deriveEntry(e, row) {
  const keys = ['sourceKey', 'storageKind', 'readStatus', 'parsedStatus', 'sourceChecksum'];
  keys.push('rawChecksum', 'byteSize', 'rawUtf16Le', 'indexedDbRecords', 'warnings');
  if (!exactKeys(e, keys)) refuse();
  const m = (k) => member(e, k);
  if (!textIs(m('sourceKey'), row.key) || !textIs(m('storageKind'), row.storageKind)) refuse();
  if (!isStr(m('readStatus')) || !isStr(m('parsedStatus'))) refuse();
  if (!isStr(m('sourceChecksum')) || !isLowerHex(m('sourceChecksum').str)) refuse();
  if (!isSafeCount(m('byteSize'))) refuse();
  const checksum = m('sourceChecksum').str;
  const size = m('byteSize').uint;
  if (textIs(m('readStatus'), 'MISSING')) {
    const ok =
      textIs(m('parsedStatus'), 'MISSING') &&
      checksum === missingDigest(row.key) &&
      m('rawChecksum') === null &&
      size === 0n &&
      m('rawUtf16Le') === null &&
      m('indexedDbRecords') === null &&
      isArr(m('warnings')) &&
      m('warnings').arr.length === 1 &&
      textIs(m('warnings').arr[0], 'SOURCE_MISSING');
    if (!ok) refuse();
    return { present: false, status: 'MISSING', warnings: ['SOURCE_MISSING'] };
  }
  if (!textIs(m('readStatus'), 'PRESENT')) refuse();
  if (row.storageKind === 'LOCAL_STORAGE') {
    if (!isStr(m('rawUtf16Le'))) refuse();
    const text = m('rawUtf16Le').str;
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) refuse();
    const bytes = Buffer.from(text, 'base64');
    if (bytes.toString('base64') !== text) refuse();
    if (BigInt(bytes.length) !== size || m('indexedDbRecords') !== null) refuse();
    if (!textIs(m('rawChecksum'), checksum) || sha256Hex(bytes) !== checksum) refuse();
    if (bytes.length % 2 !== 0) refuse();
    const content = judgeSource(row.key, textOfUnits(unitsOfBytes(bytes)));
    if (content === undefined)
      return { present: true, status: 'MALFORMED', warnings: ['PARSE_FAILED'] };
    return { present: true, status: 'VALID', warnings: [], content };
  }
  const records = m('indexedDbRecords');
  if (!isArr(records) || records.arr.length !== 1) refuse();
  const record = records.arr[0];
  if (!exactKeys(record, ['key', 'dataUrl', 'savedAt'])) refuse();
  if (!textIs(member(record, 'key'), '3d') || !isStr(member(record, 'dataUrl'))) refuse();
  if (!isSafeCount(member(record, 'savedAt'))) refuse();
  const recordsText = utf8(canonical(records));
  if (m('rawUtf16Le') !== null || !textIs(m('rawChecksum'), checksum)) refuse();
  if (sha256Hex(recordsText) !== checksum || BigInt(recordsText.length) !== size) refuse();
  return { present: true, status: 'VALID', warnings: [], content: records };
}

function normalizedEntry(e, row, d) {
  const present = d.present;
  return obj([
    ['sourceKey', str(row.key)],
    ['storageKind', str(row.storageKind)],
    ['readStatus', str(present ? 'PRESENT' : 'MISSING')],
    ['parsedStatus', str(d.status)],
    ['sourceChecksum', member(e, 'sourceChecksum')],
    ['rawChecksum', present ? member(e, 'sourceChecksum') : null],
    ['byteSize', member(e, 'byteSize')],
    ['rawUtf16Le', present && row.storageKind === 'LOCAL_STORAGE' ? member(e, 'rawUtf16Le') : null],
    ['readError', null],
    ['role', str(row.role)],
    ['proposedDestination', str(row.destination)],
    ['warnings', arr(d.warnings.map(str))],
  ]);
}

// A value's canonical text as the expected file gives it: beyond 1 MiB, its
// SHA-256 alone ({"sha256": hex}).
function valueText(text) {
  return text.length > 1024 * 1024 ? { sha256: sha256Hex(utf8(text)) } : text;
}

// What parsing `doc` with `expected` must give.
function readSnapshot(doc, expected) {
  try {
    if (!isLowerHex(expected)) refuse();
    let text;
    try {
      text = canonical(doc);
    } catch (error) {
      if (error instanceof JsonFailure) refuse();
      throw error;
    }
    const bytes = utf8(text);
    if (bytes.length > MAX_CANONICAL_BYTES) refuse();
    if (!exactKeys(doc, ['kind', 'version', 'inventoryChecksum', 'sources'])) refuse();
    if (!textIs(member(doc, 'kind'), 'VELKOR_LEGACY_VASTU_PRE_MIGRATION')) refuse();
    if (member(doc, 'version')?.uint !== 1n) refuse();
    if (sha256Hex(bytes) !== expected) refuse('INTEGRITY');
    const inventory = member(doc, 'inventoryChecksum');
    if (!isStr(inventory) || !isLowerHex(inventory.str)) refuse();
    const sources = member(doc, 'sources');
    if (!isArr(sources) || sources.arr.length !== REGISTRY.length) refuse();
    const derived = sources.arr.map((e, i) => deriveEntry(e, REGISTRY[i]));
    applyCaptureRule(derived);
    const normalized = [];
    const results = [];
    let floorPlan = null;
    derived.forEach((d, i) => {
      const e = sources.arr[i];
      const row = REGISTRY[i];
      if (!textIs(member(e, 'parsedStatus'), d.status)) refuse();
      const warnings = member(e, 'warnings');
      if (!isArr(warnings) || warnings.arr.length !== d.warnings.length) refuse();
      if (!warnings.arr.every((w, k) => textIs(w, d.warnings[k]))) refuse();
      normalized.push(normalizedEntry(e, row, d));
      if (!d.present) return;
      const value = d.content === undefined ? null : valueText(canonical(d.content));
      if (i === 0 && d.status === 'VALID') floorPlan = value;
      results.push({
        sourceKey: row.key,
        sourceChecksum: member(e, 'sourceChecksum').str,
        parsedStatus: d.status,
        role: row.role,
        warnings: d.warnings,
        value,
      });
    });
    const derivedInventory = digest(
      obj([
        ['version', uint(1)],
        ['entries', arr(normalized)],
      ]),
    );
    if (derivedInventory !== inventory.str) refuse();
    return { ok: { inventoryChecksum: inventory.str, sources: results, floorPlan } };
  } catch (error) {
    if (error instanceof Refused) return { error: error.code };
    throw error;
  }
}

// ---------------------------------------------------------------------------
// Building a snapshot from a scenario: what an honest interface would send,
// then the lies and mutations the scenario asks for.

const flipHex = (hex) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);

function unitsOf(source, key) {
  if (isStr(source.text))
    return [...Array(source.text.str.length).keys()].map((i) => source.text.str.charCodeAt(i));
  if (isArr(source.units)) {
    return source.units.arr.map((u) => {
      if (!isNum(u) || !('uint' in u) || u.uint > 0xffffn)
        fail(`${key}: a code unit is not 0..65535`);
      return Number(u.uint);
    });
  }
  return fail(`${key}: a localStorage source needs "text" or "units"`);
}

function encodeRaw(bytes, how, key) {
  const text = bytes.toString('base64');
  if (how === undefined) return text;
  if (how === 'unpadded') {
    if (!text.endsWith('=')) fail(`${key}: these raw bytes have no padding to leave out`);
    return text.replace(/=+$/, '');
  }
  if (how === 'line-break') return `${text.slice(0, 4)}\n${text.slice(4)}`;
  return fail(`${key}: unknown base64 variant ${how}`);
}

function describedSources(scenario) {
  const sources = scenario.get('sources') ?? { obj: new Map() };
  if (!isObj(sources)) fail('"sources" must be an object');
  for (const key of sources.obj.keys()) {
    if (!REGISTRY.some((row) => row.key === key)) fail(`unknown source key ${key}`);
  }
  return sources.obj;
}

function localEntry(row, source) {
  const plain = Object.fromEntries(source.obj);
  const units = unitsOf(plain, row.key);
  const bytes = Buffer.alloc(units.length * 2);
  units.forEach((u, i) => bytes.writeUInt16LE(u, i * 2));
  const content = judgeSource(row.key, textOfUnits(units));
  const derived =
    content === undefined
      ? { present: true, status: 'MALFORMED', warnings: ['PARSE_FAILED'] }
      : { present: true, status: 'VALID', warnings: [], content };
  const checksum = sha256Hex(bytes);
  const fields = {
    rawChecksum: str(checksum),
    sourceChecksum: str(checksum),
    byteSize: uint(bytes.length),
    rawUtf16Le: str(encodeRaw(bytes, plain.base64?.str, row.key)),
    indexedDbRecords: null,
  };
  return { fields, derived };
}

function indexedDbEntry(row, source, padding, savedAt) {
  let records = source.obj.get('records');
  if (records === undefined) fail(`${row.key}: the IndexedDB source needs "records"`);
  if (padding > 0) {
    const record = isArr(records) ? records.arr[0] : undefined;
    if (!isObj(record) || !isStr(record.obj.get('dataUrl')))
      fail('padding needs a record with a "dataUrl" text');
    const padded = new Map(record.obj);
    padded.set('dataUrl', str(record.obj.get('dataUrl').str + 'x'.repeat(padding)));
    if (savedAt !== undefined) padded.set('savedAt', uint(savedAt));
    records = arr([{ obj: padded }, ...records.arr.slice(1)]);
  }
  const text = utf8(canonical(records));
  const checksum = sha256Hex(text);
  const fields = {
    rawChecksum: str(checksum),
    sourceChecksum: str(checksum),
    byteSize: uint(text.length),
    rawUtf16Le: null,
    indexedDbRecords: records,
  };
  return { fields, derived: { present: true, status: 'VALID', warnings: [], content: records } };
}

function missingEntry(row) {
  const fields = {
    rawChecksum: null,
    sourceChecksum: str(missingDigest(row.key)),
    byteSize: uint(0),
    rawUtf16Le: null,
    indexedDbRecords: null,
  };
  return { fields, derived: { present: false, status: 'MISSING', warnings: ['SOURCE_MISSING'] } };
}

function walk(doc, path, op) {
  let parent = null;
  let at = doc;
  let last;
  for (const step of path) {
    parent = at;
    last = isStr(step) ? step.str : Number(step.uint);
    at = isArr(at)
      ? at.arr[last]
      : isObj(at)
        ? at.obj.get(last)
        : fail(`${op}: no container at ${last}`);
  }
  return { parent, last, at };
}

function applyMutation(doc, m) {
  const op = m.obj.get('op')?.str;
  const path = m.obj.get('path')?.arr ?? fail('a mutation needs a "path"');
  if (op === 'set' || op === 'delete') {
    const { parent, last } = walk(doc, path, op);
    if (parent === null) fail(`${op} needs a non-empty path`);
    if (isArr(parent)) {
      if (op === 'set') parent.arr[last] = m.obj.get('value');
      else parent.arr.splice(last, 1);
    } else if (op === 'set') {
      parent.obj.set(last, m.obj.get('value'));
    } else {
      parent.obj.delete(last);
    }
  } else if (op === 'swap') {
    const { at } = walk(doc, path, op);
    const [a, b] = ['a', 'b'].map((k) => Number(m.obj.get(k).uint));
    [at.arr[a], at.arr[b]] = [at.arr[b], at.arr[a]];
  } else if (op === 'append') {
    walk(doc, path, op).at.arr.push(m.obj.get('value'));
  } else {
    fail(`unknown mutation ${op}`);
  }
}

function build(scenario, padding = 0, savedAt = undefined) {
  const described = describedSources(scenario);
  const wantsPadding = padding > 0 || scenario.has('padTo');
  const built = REGISTRY.map((row, i) => {
    let source = described.get(row.key);
    if (i === INDEXED_DB_ROW && source === undefined && wantsPadding) {
      const record = obj([
        ['key', str('3d')],
        ['dataUrl', str('')],
        ['savedAt', uint(0)],
      ]);
      source = obj([['records', arr([record])]]);
    }
    if (source === undefined) return missingEntry(row);
    if (!isObj(source)) fail(`${row.key}: a source must be an object`);
    return row.storageKind === 'LOCAL_STORAGE'
      ? localEntry(row, source)
      : indexedDbEntry(row, source, padding, savedAt);
  });
  applyCaptureRule(built.map((b) => b.derived));
  const declare = scenario.get('declare');
  const entries = built.map(({ fields, derived }, i) => {
    const row = REGISTRY[i];
    let status = str(derived.status);
    let warnings = arr(derived.warnings.map(str));
    const lie = declare?.obj.get(row.key);
    if (lie !== undefined) {
      status = lie.obj.get('parsedStatus') ?? status;
      warnings = lie.obj.get('warnings') ?? warnings;
    }
    return obj([
      ['sourceKey', str(row.key)],
      ['storageKind', str(row.storageKind)],
      ['readStatus', str(derived.present ? 'PRESENT' : 'MISSING')],
      ['parsedStatus', status],
      ['sourceChecksum', fields.sourceChecksum],
      ['rawChecksum', fields.rawChecksum],
      ['byteSize', fields.byteSize],
      ['rawUtf16Le', fields.rawUtf16Le],
      ['indexedDbRecords', fields.indexedDbRecords],
      ['warnings', warnings],
    ]);
  });
  // The inventory a (lying) interface computes over what it declares.
  const normalized = entries.map((e, i) => {
    const d = built[i].derived;
    const declared = {
      present: d.present,
      status: member(e, 'parsedStatus').str,
      warnings: member(e, 'warnings').arr.map((w) => w.str),
    };
    return normalizedEntry(e, REGISTRY[i], declared);
  });
  let inventory = digest(
    obj([
      ['version', uint(1)],
      ['entries', arr(normalized)],
    ]),
  );
  if (scenario.get('lieInventoryChecksum') === true) inventory = flipHex(inventory);
  const doc = obj([
    ['kind', str('VELKOR_LEGACY_VASTU_PRE_MIGRATION')],
    ['version', uint(1)],
    ['inventoryChecksum', str(inventory)],
    ['sources', arr(entries)],
  ]);
  for (const m of scenario.get('mutations')?.arr ?? []) applyMutation(doc, m);
  return doc;
}

// The canonical text of a finished document, written once.
const canonicalTexts = new WeakMap();
function canonicalOf(doc) {
  if (!canonicalTexts.has(doc)) canonicalTexts.set(doc, canonical(doc));
  return canonicalTexts.get(doc);
}
const canonicalSize = (doc) => Buffer.byteLength(canonicalOf(doc), 'utf8');

// Grows the padding until the canonical text has exactly `target` bytes. The
// records' size is written in the document too, so its digit count can skip a
// length; a two-digit "savedAt" then shifts the text by one byte.
function buildPadded(scenario, target) {
  for (const savedAt of [undefined, 10, 100]) {
    let padding = Math.max(1, target - canonicalSize(build(scenario, 1, savedAt)));
    for (let round = 0; round < 6; round++) {
      const doc = build(scenario, padding, savedAt);
      const size = canonicalSize(doc);
      if (size === target) return { doc, padding };
      padding += target - size;
      if (padding < 1) break;
    }
  }
  return fail(`cannot pad the snapshot to exactly ${target} bytes`);
}

// The text the document is sent as. Doubles always read back as doubles.
function transportText(v, reversed, indent = '') {
  if (v === null || v === true || v === false) return String(v);
  if ('dbl' in v) {
    const text = doubleText(v.dbl);
    return /^-?[0-9]+$/.test(text) ? `${text}.0` : text;
  }
  if (!('arr' in v) && !('obj' in v)) return canonical(v);
  const inner = reversed ? `${indent}  ` : '';
  const [open, comma, close] = reversed
    ? ['\n' + inner, ',\n' + inner, `\n${indent}`]
    : ['', ',', ''];
  const parts = [];
  if ('arr' in v) {
    for (const e of v.arr) parts.push(transportText(e, reversed, inner));
  } else {
    const keys = [...v.obj.keys()].sort(utf16Order);
    if (reversed) keys.reverse();
    const colon = reversed ? ' : ' : ':';
    for (const k of keys)
      parts.push(stringText(k) + colon + transportText(v.obj.get(k), reversed, inner));
  }
  // Concatenation (not join) keeps large texts as ropes until they are written.
  let out = '';
  parts.forEach((part, i) => {
    out += (i === 0 ? open : comma) + part;
  });
  const [first, last] = 'arr' in v ? ['[', ']'] : ['{', '}'];
  return parts.length === 0 ? first + last : first + out + close + last;
}

function writeSeeds(dir, name, scenario, snapshotText) {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  mkdirSync(join(dir, 'legacy_snapshot'), { recursive: true });
  mkdirSync(join(dir, 'legacy_source'), { recursive: true });
  writeFileSync(join(dir, 'legacy_snapshot', `${base}.json`), snapshotText);
  const described = describedSources(scenario.obj);
  REGISTRY.forEach((row, i) => {
    const source = described.get(row.key);
    if (source === undefined || row.storageKind !== 'LOCAL_STORAGE') return;
    const text = textOfUnits(unitsOf(Object.fromEntries(source.obj), row.key));
    if (text === null) return;
    writeFileSync(
      join(dir, 'legacy_source', `${base}-${i}`),
      Buffer.concat([Buffer.from([i]), utf8(text)]),
    );
  });
}

function generate(scenario) {
  if (!isObj(scenario)) fail('a scenario must be an object');
  const s = scenario.obj;
  const padTo = s.get('padTo');
  const { doc, padding } =
    padTo === undefined ? { doc: build(s), padding: 0 } : buildPadded(s, Number(padTo.uint));
  let checksum = sha256Hex(utf8(canonicalOf(doc)));
  if (s.get('lieSnapshotChecksum') === true) checksum = flipHex(checksum);
  const layout = s.get('layout')?.str ?? 'canonical';
  if (layout !== 'canonical' && layout !== 'reversed') fail(`unknown layout ${layout}`);
  const expected = {
    checksum,
    canonicalSize: canonicalSize(doc),
    result: readSnapshot(doc, checksum),
  };
  if (padding > 0) expected.padding = padding;
  return {
    snapshotText: transportText(doc, layout === 'reversed'),
    shortText: padding > 0 ? transportText(withoutPadding(doc, padding), false) : undefined,
    checksum,
    expected,
  };
}

// The document with the padding taken off the record's "dataUrl" again: the
// short form a reader restores by appending `padding` "x" characters there.
function withoutPadding(doc, padding) {
  const sources = member(doc, 'sources').arr.slice();
  const entry = new Map(sources[INDEXED_DB_ROW].obj);
  const records = member({ obj: entry }, 'indexedDbRecords').arr.slice();
  const record = new Map(records[0].obj);
  const dataUrl = record.get('dataUrl').str;
  record.set('dataUrl', str(dataUrl.slice(0, dataUrl.length - padding)));
  records[0] = { obj: record };
  entry.set('indexedDbRecords', arr(records));
  sources[INDEXED_DB_ROW] = { obj: entry };
  const short = new Map(doc.obj);
  short.set('sources', arr(sources));
  return { obj: short };
}

// ---------------------------------------------------------------------------
// The migration revision: the interface's side of the conversion. From a
// scenario's floor plan it builds the converted snapshot, the project input,
// the revision with its digests (the reference module of the spatial tests)
// and the report, its dispositions and warnings from this file's own reading
// of the conversion and attachment rules.

const FLOOR_PLAN_NAMESPACE = 'com.velkor.legacy.floorplan-v1';
const MIGRATION_ACTOR = obj([
  ['kind', str('migration')],
  ['id', str('legacy-vastu-migration-v1')],
]);
const PROGRAMS = new Map([
  ['home', 'residential'],
  ['apartment', 'apartment'],
  ['office', 'office'],
  ['factory', 'factory'],
  ['shop', 'retail'],
  ['land', 'plot'],
  ['farm', 'farm'],
]);
const FEET_PER_METRE = 3.280839895013123;

const isIdentifier = (s) => Buffer.byteLength(s, 'utf8') <= 128 && /^[A-Za-z0-9][A-Za-z0-9._:-]*$/.test(s);
const asIdentifier = (s) => (isIdentifier(s) ? s : `legacy-${sha256Hex(utf8(s)).slice(0, 40)}`);
const num = (v) => numberValue(v);

function conversionWarnings(fp) {
  const id = member(fp, 'id').str;
  const walls = member(fp, 'walls').arr;
  const rooms = member(fp, 'rooms').arr;
  const openings = member(fp, 'openings').arr;
  const furniture = member(fp, 'furniture')?.arr ?? [];
  const scale = num(member(fp, 'scale'));
  const codes = new Set([
    'DEFAULT_CLEAR_HEIGHT_ESTIMATED',
    'DEFAULT_SLAB_THICKNESS_ESTIMATED',
    'SITE_BOUNDARY_DERIVED_FROM_BUILDING',
    'WORLD_PLACEMENT_UNPLACED',
  ]);
  if (walls.length > 0) codes.add('DEFAULT_WALL_THICKNESS_ESTIMATED');
  if (furniture.length > 0) codes.add('DEFAULT_OBJECT_HEIGHT_ESTIMATED');
  const candidates = [`${id}:site`, `${id}:building`, `${id}:level:0`];
  for (const [list, word] of [
    [walls, 'wall'],
    [rooms, 'space'],
    [openings, 'opening'],
  ])
    for (const e of list) candidates.push(`${id}:${word}:${member(e, 'id').str}`);
  for (const f of furniture) candidates.push(`${id}:asset-definition:${member(f, 'id').str}`);
  for (const f of furniture) candidates.push(`${id}:asset-instance:${member(f, 'id').str}`);
  if (!candidates.every(isIdentifier)) codes.add('LEGACY_ID_CANONICALIZED');
  for (const o of openings) {
    if (member(o, 'kind').str === 'passage') {
      codes.add('PASSAGE_PRESERVED_AS_ANNOTATION');
      continue;
    }
    const c = member(o, 'center');
    if (hostWall(walls, scale, num(member(c, 'x')) * scale, num(member(c, 'y')) * scale) === undefined) {
      codes.add('OPENING_HOST_UNRESOLVED');
      codes.add('OPENING_PRESERVED_AS_ANNOTATION');
    }
  }
  return [...codes].sort(utf16Order);
}

// The first wall within 0.25 m of the scaled point, measured to the segment.
function hostWall(walls, scale, px, py) {
  return walls.find((w) => {
    const from = member(w, 'from');
    const to = member(w, 'to');
    const [x1, y1, x2, y2] = [from, from, to, to].map((p, k) => {
      const v = member(p, k % 2 === 0 ? 'x' : 'y');
      return isNum(v) ? num(v) * scale : NaN;
    });
    if ([x1, y1, x2, y2].some(Number.isNaN)) return false;
    const dx = x2 - x1;
    const dy = y2 - y1;
    const len = dx * dx + dy * dy;
    const t = len === 0 ? 0 : Math.min(1, Math.max(0, ((px - x1) * dx + (py - y1) * dy) / len));
    return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy)) <= 0.25;
  });
}

function attachmentWarning(result, fp) {
  if (result.role !== 'ATTACHMENT' || result.value === null) return undefined;
  const content = result.value;
  switch (result.sourceKey) {
    case 'vk-vastu-dosha-placements':
      return 'PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY';
    case 'vk-vastu-remedy-checklist':
      return 'CHECKLIST_REQUIRES_ANALYSIS_BINDING';
    case 'vk-vastu-ayadi-dims': {
      const outline = fp && member(fp, 'outline');
      const finite = (v) => isNum(v) && Number.isFinite(num(v));
      const ok =
        isObj(content) && finite(member(content, 'lengthFt')) && finite(member(content, 'widthFt')) &&
        fp && finite(member(fp, 'scale')) && isArr(outline) && outline.arr.length > 0 &&
        outline.arr.every((p) => isObj(p) && finite(member(p, 'x')) && finite(member(p, 'y')));
      if (!ok) return 'AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN';
      const extent = (k) => {
        const vs = outline.arr.map((p) => num(member(p, k)));
        return (Math.max(...vs) - Math.min(...vs)) * num(member(fp, 'scale')) * FEET_PER_METRE;
      };
      const near = (v, e) => Math.abs(v - e) <= Math.max(e * 0.01, 0.1);
      const [l, w] = [num(member(content, 'lengthFt')), num(member(content, 'widthFt'))];
      const [ex, ey] = [extent('x'), extent('y')];
      return (near(l, ex) && near(w, ey)) || (near(l, ey) && near(w, ex))
        ? undefined
        : 'AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN';
    }
    case 'vk-vastu-property': {
      const type = fp && member(fp, 'propertyType');
      const a = isStr(content) ? content.str : undefined;
      if (type === undefined) return a === undefined ? undefined : 'PROPERTY_CONFLICTS_WITH_FLOORPLAN';
      const b = isStr(type) ? type.str : undefined;
      return a === b ? undefined : 'PROPERTY_CONFLICTS_WITH_FLOORPLAN';
    }
    default:
      return 'ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION';
  }
}

// Lengths in metres keep at most six decimal places.
const metres = (x) => dbl(Math.round(x * 1e6) / 1e6);
const vec2 = (x, y) => obj([['x', metres(x)], ['y', metres(y)]]);
const vec3 = (x, y, z) => obj([['x', metres(x)], ['y', metres(y)], ['z', metres(z)]]);
// A collection's entities in ascending byte order of their ids.
const byId = (list) =>
  arr(list.sort((a, b) => Buffer.compare(utf8(member(a, 'id').str), utf8(member(b, 'id').str))));
const polygon = (points) => obj([['outerRing', arr(points)], ['holes', arr([])]]);

function convertedSnapshot(fp, project, backupId, checksum) {
  const id = member(fp, 'id').str;
  const scale = num(member(fp, 'scale'));
  const capturedAt = member(fp, 'capturedAt');
  const provenance = (provider) =>
    obj([
      ['sourceType', str('import')],
      ['provider', str(provider)],
      ['recordedAt', capturedAt],
      ['evidenceClass', str('DECLARED')],
      ['confidence', dbl(0.5)],
      ['warnings', arr([])],
      ['humanReview', str('UNCONFIRMED')],
      ['artifact', obj([['reference', str(backupId)], ['checksum', str(checksum)]])],
    ]);
  const extension = (value) =>
    obj([
      ['namespace', str(FLOOR_PLAN_NAMESPACE)],
      ['version', uint(1)],
      ['value', value],
      ['provenance', provenance('legacy floor plan')],
    ]);
  const legacy = (kind, legacyId) =>
    arr([extension(obj([['entityKind', str(kind)], ['legacyId', str(legacyId)]]))]);
  const entity = (members, kind, legacyId) =>
    obj([...members, ['provenance', provenance('legacy floor plan')], ['extensions', legacy(kind, legacyId)]]);
  const scaled = (p) => vec2(num(member(p, 'x')) * scale, num(member(p, 'y')) * scale);
  const ids = {
    site: asIdentifier(`${id}:site`),
    building: asIdentifier(`${id}:building`),
    level: asIdentifier(`${id}:level:0`),
  };
  const outline = member(fp, 'outline').arr.map(scaled);
  const walls = member(fp, 'walls').arr;
  const wallIds = new Map(walls.map((w) => [w, asIdentifier(`${id}:wall:${member(w, 'id').str}`)]));
  const elements = walls.map((w) =>
    entity(
      [
        ['id', str(wallIds.get(w))],
        ['siteId', str(ids.site)],
        ['type', str('wall')],
        ['constructionRole', str('structure')],
        [
          'geometry',
          obj([
            ['kind', str('linear')],
            ['start', vec3(num(member(member(w, 'from'), 'x')) * scale, num(member(member(w, 'from'), 'y')) * scale, 0)],
            ['end', vec3(num(member(member(w, 'to'), 'x')) * scale, num(member(member(w, 'to'), 'y')) * scale, 0)],
            ['heightMetres', dbl(3)],
            ['thicknessMetres', dbl(0.2)],
          ]),
        ],
        ['levelId', str(ids.level)],
      ],
      'wall',
      member(w, 'id').str,
    ),
  );
  for (const o of member(fp, 'openings').arr) {
    const kind = member(o, 'kind').str;
    if (kind === 'passage') continue;
    const c = member(o, 'center');
    const [x, y] = [num(member(c, 'x')) * scale, num(member(c, 'y')) * scale];
    const host = hostWall(walls, scale, x, y);
    if (host === undefined) continue;
    const members = [
      ['id', str(asIdentifier(`${id}:opening:${member(o, 'id').str}`))],
      ['siteId', str(ids.site)],
      ['type', str(kind)],
      ['constructionRole', str('opening')],
      ['geometry', obj([['kind', str('point')], ['position', vec3(x, y, 0)]])],
      ['levelId', str(ids.level)],
      ['hostElementId', str(wallIds.get(host))],
    ];
    elements.push(entity(members, 'opening', member(o, 'id').str));
  }
  const furniture = member(fp, 'furniture')?.arr ?? [];
  const snapshot = obj([
    ['schemaVersion', uint(2)],
    [
      'metadata',
      obj([
        ['projectId', str(project.projectId)],
        ['ownerId', str(project.ownerId)],
        ...(project.organizationId === undefined ? [] : [['organizationId', str(project.organizationId)]]),
        ['title', str(project.title)],
        ['locale', str(project.locale)],
        ['displayUnitPreference', str('metre')],
        ['propertyProgram', str(project.propertyProgram)],
        ['createdAt', capturedAt],
        ['updatedAt', capturedAt],
        ['provenance', provenance('legacy floor plan')],
        [
          'extensions',
          arr([
            extension(
              obj([
                ['entityKind', str('floorPlan')],
                ['floorPlanId', member(fp, 'id')],
                ['propertyType', member(fp, 'propertyType')],
                ['scale', member(fp, 'scale')],
                ['source', member(fp, 'source')],
                ['capturedAt', capturedAt],
                ['northHeading', member(fp, 'northHeading')],
                ['northConfidence', member(fp, 'northConfidence')],
                ['worldPlacement', str('UNPLACED')],
                ['siteBoundary', str('DERIVED_FROM_BUILDING')],
              ]),
            ),
          ]),
        ],
      ]),
    ],
    [
      'sites',
      arr([
        entity(
          [
            ['id', str(ids.site)],
            ['name', str('Legacy site')],
            ['timezone', str('UTC')],
            [
              'coordinateFrame',
              obj([
                ['internalUnit', str('metre')],
                ['sourceCrs', str('local')],
                ['origin', obj([['latitude', uint(0)], ['longitude', uint(0)]])],
                ['axisConvention', str('ENU')],
                [
                  'localTransform',
                  obj([
                    ['translationMetres', vec3(0, 0, 0)],
                    ['rotationDegrees', vec3(0, 0, 0)],
                    ['scale', vec3(1, 1, 1)],
                  ]),
                ],
                [
                  'north',
                  obj([
                    ['reference', null],
                    ['source', str('legacy')],
                    ['bearingDegrees', uint(0)],
                    ['capturedAt', capturedAt],
                    ['confidence', uint(0)],
                    ['corrections', arr([])],
                  ]),
                ],
              ]),
            ],
            ['boundary', polygon(outline)],
          ],
          'site',
          id,
        ),
      ]),
    ],
    ['terrainSurfaces', arr([])],
    [
      'buildings',
      arr([
        entity(
          [
            ['id', str(ids.building)],
            ['siteId', str(ids.site)],
            ['name', str('Legacy building')],
            ['footprint', polygon(outline)],
          ],
          'building',
          id,
        ),
      ]),
    ],
    [
      'levels',
      arr([
        entity(
          [
            ['id', str(ids.level)],
            ['buildingId', str(ids.building)],
            ['name', str('Ground')],
            ['elevationMetres', uint(0)],
            ['clearHeightMetres', dbl(3)],
            ['slabThicknessMetres', dbl(0.2)],
          ],
          'level',
          id,
        ),
      ]),
    ],
    [
      'spaces',
      byId(
        member(fp, 'rooms').arr.map((r) =>
          entity(
            [
              ['id', str(asIdentifier(`${id}:space:${member(r, 'id').str}`))],
              ['levelId', str(ids.level)],
              ['name', member(r, 'name')],
              ['function', str('room')],
              ['boundary', polygon(member(r, 'polygon').arr.map(scaled))],
            ],
            'space',
            member(r, 'id').str,
          ),
        ),
      ),
    ],
    ['elements', byId(elements)],
    [
      'assetDefinitions',
      byId(
        furniture.map((f) =>
          entity(
            [
              ['id', str(asIdentifier(`${id}:asset-definition:${member(f, 'id').str}`))],
              ['name', member(f, 'category')],
              ['dimensionsMetres', vec3(num(member(f, 'w')) * scale, num(member(f, 'd')) * scale, 1)],
              ['attachment', str('floor')],
              ['semanticTags', arr([])],
              ['optimizationStatus', str('pending')],
            ],
            'assetDefinition',
            member(f, 'id').str,
          ),
        ),
      ),
    ],
    [
      'assetInstances',
      byId(
        furniture.map((f) => {
          const c = member(f, 'center');
          return entity(
            [
              ['id', str(asIdentifier(`${id}:asset-instance:${member(f, 'id').str}`))],
              ['assetDefinitionId', str(asIdentifier(`${id}:asset-definition:${member(f, 'id').str}`))],
              ['siteId', str(ids.site)],
              [
                'transform',
                obj([
                  ['translationMetres', vec3(num(member(c, 'x')) * scale, num(member(c, 'y')) * scale, 0)],
                  ['rotationDegrees', vec3(0, 0, isNum(member(f, 'rotation')) ? num(member(f, 'rotation')) : 0)],
                  ['scale', vec3(1, 1, 1)],
                ]),
              ],
              ['levelId', str(ids.level)],
            ],
            'assetInstance',
            member(f, 'id').str,
          );
        }),
      ),
    ],
  ]);
  return snapshot;
}

// The report entries of the present sources, in registry order.
function reportSources(results, fp, backupId, revisionId, artifactPrefix = 'artifact-') {
  return results.map((r) => {
    let disposition = 'IMPORTED';
    let added = [];
    let destination = obj([['recoveryReference', str(backupId)]]);
    if (r.sourceKey === 'vk-vastu-floorplan') {
      added = conversionWarnings(fp);
      destination.obj.set('revisionId', str(revisionId));
    } else if (r.parsedStatus === 'MALFORMED') {
      disposition = 'RECOVERY_ONLY';
      added = ['RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP'];
    } else {
      const warning = attachmentWarning(r, fp);
      if (warning !== undefined) {
        disposition = 'SKIPPED_AMBIGUOUS';
        added = [warning];
      } else {
        destination.obj.set('artifactId', str(`${artifactPrefix}${r.sourceKey.replace(/[^A-Za-z0-9]/g, '-')}`));
      }
    }
    const warnings = [...new Set([...r.warnings, ...added])].sort(utf16Order);
    return obj([
      ['sourceKey', str(r.sourceKey)],
      ['sourceChecksum', str(r.sourceChecksum)],
      ['parsedStatus', str(r.parsedStatus)],
      ['role', str(r.role)],
      ['disposition', str(disposition)],
      ['destination', destination],
      ['warnings', arr(warnings.map(str))],
    ]);
  });
}

// The label a migration artifact of each non-canonical source carries.
const ARTIFACT_LABELS = new Map([
  ['vk-vastu-plan', 'Legacy image-overlay plan'],
  ['vk-vastu-cad', 'Legacy CAD geometry'],
  ['vk-vastu-graph', 'Legacy analysed house graph'],
  ['vk-vastu-property', 'Legacy property classification'],
  ['vk-vastu-dosha-placements', 'Legacy dosha placements'],
  ['vk-vastu-ayadi-dims', 'Legacy Ayadi dimensions'],
  ['vk-vastu-remedy-checklist', 'Legacy remedy checklist'],
  ['vk-vastu-plan-compare', 'Legacy plan comparison'],
  ['vk-vastu-3d-capture', 'Legacy localStorage 3D capture'],
  ['vk-vastu-world-jobs', 'Legacy world-generation jobs'],
  ['indexeddb:velkor-vastu/captures', 'Legacy IndexedDB 3D captures'],
]);
const ARTIFACT_KINDS = new Map([
  ['ATTACHMENT', 'LEGACY_ATTACHMENT'],
  ['REFERENCED_ARTIFACT', 'LEGACY_REFERENCE'],
  ['ALTERNATE_GEOMETRY', 'RECOVERY'],
]);

// The artifact put input of each source the report imports as an artifact.
function migrationArtifacts(results, entries, ids, inventoryChecksum) {
  const out = [];
  entries.forEach((entry, i) => {
    const destination = member(entry, 'destination');
    if (!destination.obj.has('artifactId')) return;
    const r = results[i];
    const metadata = obj([
      ['migrationVersion', uint(1)],
      ['inventoryChecksum', str(inventoryChecksum)],
      ['sourceKey', str(r.sourceKey)],
      ['sourceChecksum', str(r.sourceChecksum)],
    ]);
    out.push(
      obj([
        ['artifactId', destination.obj.get('artifactId')],
        ['ownerId', str(ids.ownerId)],
        ['projectId', str(ids.projectId)],
        ['revisionId', str(ids.revisionId)],
        ['kind', str(ARTIFACT_KINDS.get(r.role))],
        ['label', str(ARTIFACT_LABELS.get(r.sourceKey))],
        [
          'payload',
          obj([
            ['migrationVersion', uint(1)],
            ['inventoryChecksum', str(inventoryChecksum)],
            ['sourceKey', str(r.sourceKey)],
            ['sourceChecksum', str(r.sourceChecksum)],
            ['parsedStatus', str(r.parsedStatus)],
            ['role', str(r.role)],
            ['value', r.value],
          ]),
        ],
        ['engineVersion', str('legacy-vastu-migration-v1')],
        ['engineProvenance', metadata],
        ['createdAt', str(ids.createdAt)],
      ]),
    );
  });
  return out;
}

// Everything the two commands of a run's project need, for one scenario.
function migrationRevision(request) {
  const r = request.obj;
  const text = (key, fallback) => (r.has(key) ? r.get(key).str : fallback);
  const backupId = text('backupId', 'backup-1');
  const ownerId = text('ownerId', 'owner-1');
  const projectId = text('projectId', 'migrated-project');
  const revisionId = text('revisionId', '01890a5d-ac96-7001-8000-000000000001');
  const commandId = text('commandId', '01890a5d-ac96-7002-8000-000000000001');
  const g = generate(r.get('scenario'));
  const ok = g.expected.result.ok;
  if (ok === undefined || ok.floorPlan === null) fail('the scenario has no valid floor plan');
  const fp = parseJson(ok.floorPlan);
  const results = ok.sources.map((s) => ({ ...s, value: s.value === null ? null : parseJson(s.value) }));
  const floorResult = results.find((s) => s.sourceKey === 'vk-vastu-floorplan');
  const project = {
    projectId,
    ownerId,
    organizationId: r.has('organizationId') ? r.get('organizationId').str : undefined,
    title: text('title', 'Migrated floor plan'),
    propertyProgram: PROGRAMS.get(member(fp, 'propertyType').str),
    locale: text('locale', 'en-IN'),
    displayUnit: 'metre',
    createdAt: member(fp, 'capturedAt').str,
  };
  const snapshot = convertedSnapshot(fp, project, backupId, floorResult.sourceChecksum);
  const payload = obj([['snapshot', snapshot]]);
  const provenanceDigestText = provenanceDigest(snapshot);
  const revision = obj([
    ['revisionId', str(revisionId)],
    ['projectId', str(projectId)],
    ['revisionNumber', uint(1)],
    ['parentRevisionId', null],
    ['parentContentHash', null],
    ['schemaVersion', uint(2)],
    ['snapshot', snapshot],
    ['orderedCommandIds', arr([str(commandId)])],
    ['verificationState', str('DRAFT')],
    ['provenanceDigest', str(provenanceDigestText)],
    ['contentHash', str(contentHash(null, snapshot, [commandId], 'DRAFT', provenanceDigestText))],
    ['author', MIGRATION_ACTOR],
    ['reason', str('Loss-safe import of legacy Vevir floorplan')],
    ['createdAt', str(project.createdAt)],
  ]);
  const command = obj([
    ['commandId', str(commandId)],
    ['idempotencyKey', str(`legacy-vastu-initialize-${sha256Hex(utf8(`${ok.inventoryChecksum}\0${projectId}`))}`)],
    ['projectId', str(projectId)],
    ['deviceId', str('legacy-vastu-migration-v1')],
    ['baseRevisionHash', null],
    ['actor', MIGRATION_ACTOR],
    ['type', str('snapshot.initialize')],
    ['schemaVersion', uint(1)],
    ['payload', payload],
    ['payloadHash', str(digest(payload))],
  ]);
  const report = obj([
    ['migrationVersion', uint(1)],
    ['inventoryChecksum', str(ok.inventoryChecksum)],
    ['backupId', str(backupId)],
    ['projectId', str(projectId)],
    ['sources', arr(reportSources(results, fp, backupId, revisionId, text('artifactPrefix', 'artifact-')))],
  ]);
  const artifacts = migrationArtifacts(
    results,
    member(report, 'sources').arr,
    { ownerId, projectId, revisionId, createdAt: project.createdAt },
    ok.inventoryChecksum,
  );
  const input = obj([
    ['revision', revision],
    ['commands', arr([command])],
    [
      'engineProvenance',
      obj([
        ['migrationVersion', uint(1)],
        ['adapter', str('floorPlanV1ToSpatialProject')],
        ['inventoryChecksum', str(ok.inventoryChecksum)],
      ]),
    ],
    ['migrationReport', report],
  ]);
  const projectInput = obj(
    Object.entries(project)
      .filter(([, v]) => v !== undefined)
      .map(([k, v]) => [k, str(v)]),
  );
  return (
    `{"checksum":${stringText(g.checksum)},"present":${results.length},` +
    `"snapshot":${g.snapshotText},"project":${canonical(projectInput)},` +
    `"input":${canonical(input)},"warnings":${canonical(arr(conversionWarnings(fp).map(str)))},` +
    `"artifacts":${canonical(arr(artifacts))},` +
    `"values":${canonical(obj(results.map((s) => [s.sourceKey, s.value])))}}`
  );
}

// The identifier of a migration item: SHA-256 over the label, a zero byte,
// then run id, source key and checksum, each as its 64-bit big-endian byte
// length and its bytes.
function migrationItemId(runId, sourceKey, sourceChecksum) {
  const parts = [Buffer.from('vk-spatial-migration-item-v1\0', 'utf8')];
  for (const part of [runId, sourceKey, sourceChecksum]) {
    const bytes = utf8(part);
    const length = Buffer.alloc(8);
    length.writeBigUInt64BE(BigInt(bytes.length));
    parts.push(length, bytes);
  }
  return sha256Hex(Buffer.concat(parts));
}

const SESSION_STAGES = ['BACKUP_COMPLETE', 'PROJECT_CREATED', 'REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED', 'LEGACY_HIDDEN'];

// A run's whole road as the interface walks it, as vk-invoke calls: begin,
// backup store, project create, revision append, the advance to
// REVISIONS_IMPORTED, the artifact puts, the item records and transitions,
// and the advances up to LEGACY_HIDDEN ("until" stops after an earlier
// stage). Call ids are labels: "begin", "backup", "project", "revision",
// "put:KEY", "record:KEY", "transition:KEY", "stage:STAGE".
function migrationSession(request) {
  const r = request.obj;
  const text = (key, fallback) => (r.has(key) ? r.get(key).str : fallback);
  const ownerId = text('ownerId', 'owner-1');
  const runId = text('runId', 'run-1');
  const backupId = text('backupId', 'backup-1');
  const day = text('day', '2024-05-01');
  const until = SESSION_STAGES.indexOf(text('until', 'LEGACY_HIDDEN'));
  if (until < 0) fail('"until" must name a stage from BACKUP_COMPLETE on');
  const at = (hour) => `${day}T${hour}:00:00Z`;
  const revision = parseJson(migrationRevision(request));
  const get = (v, key) => member(v, key);
  const inventoryChecksum = get(get(revision, 'snapshot'), 'inventoryChecksum').str;
  const project = get(revision, 'project');
  const projectId = get(project, 'projectId').str;
  const input = get(revision, 'input');
  const report = get(input, 'migrationReport');
  const entries = get(report, 'sources').arr;
  const sourceCount = get(revision, 'present').uint;

  const calls = [];
  const call = (id, cmd, args) => calls.push(obj([['id', str(id)], ['cmd', str(cmd)], ['args', obj(args)]]));
  const strings = (entries) => obj(entries.map(([k, v]) => [k, typeof v === 'string' ? str(v) : v]));
  const access = strings([['ownerId', ownerId], ['runId', runId], ['inventoryChecksum', inventoryChecksum], ['projectId', projectId]]);
  const advance = (expected, next, hour) =>
    call(`stage:${next}`, 'spatial_migration_stage_advance', [
      ['input', strings([['ownerId', ownerId], ['runId', runId], ['inventoryChecksum', inventoryChecksum],
        ['expected', expected], ['next', next], ['projectId', projectId], ['updatedAt', at(hour)]])],
    ]);
  const items = entries.map((entry) => ({
    sourceKey: get(entry, 'sourceKey').str,
    itemId: migrationItemId(runId, get(entry, 'sourceKey').str, get(entry, 'sourceChecksum').str),
    entry,
  }));

  call('begin', 'spatial_migration_begin', [
    ['input', strings([['runId', runId], ['ownerId', ownerId], ['inventoryChecksum', inventoryChecksum],
      ['sourceCount', uint(sourceCount)], ['createdAt', at('10')]])],
  ]);
  call('backup', 'spatial_migration_backup_store', [
    ['input', strings([['backupId', backupId], ['ownerId', ownerId], ['runId', runId],
      ['inventoryChecksum', inventoryChecksum], ['snapshotChecksum', get(revision, 'checksum').str],
      ['snapshot', get(revision, 'snapshot')], ['createdAt', at('11')]])],
  ]);
  if (until >= 1) {
    call('project', 'spatial_migration_project_create', [
      ['input', strings([['ownerId', ownerId], ['runId', runId], ['inventoryChecksum', inventoryChecksum],
        ['project', project], ['updatedAt', at('12')]])],
    ]);
    call('revision', 'spatial_migration_revision_append', [['access', access], ['input', input]]);
  }
  if (until >= 2) advance('PROJECT_CREATED', 'REVISIONS_IMPORTED', '13');
  if (until >= 3) {
    for (const artifact of get(revision, 'artifacts').arr)
      call(`put:${get(get(artifact, 'payload'), 'sourceKey').str}`, 'spatial_migration_artifact_put', [['access', access], ['input', artifact]]);
    for (const item of items)
      call(`record:${item.sourceKey}`, 'spatial_migration_item_record', [
        ['input', strings([['ownerId', ownerId], ['runId', runId], ['sourceKey', item.sourceKey],
          ['sourceChecksum', get(item.entry, 'sourceChecksum').str], ['status', 'PENDING'], ['updatedAt', at('14')]])],
      ]);
    for (const item of items)
      call(`transition:${item.sourceKey}`, 'spatial_migration_item_transition', [
        ['input', strings([['ownerId', ownerId], ['itemId', item.itemId], ['expectedStatus', 'PENDING'],
          ['nextStatus', get(item.entry, 'disposition').str], ['destination', get(item.entry, 'destination')],
          ['warnings', get(item.entry, 'warnings')], ['updatedAt', at('15')]])],
      ]);
    advance('REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', '16');
  }
  if (until >= 4) advance('ARTIFACTS_IMPORTED', 'VERIFIED', '17');
  if (until >= 5) advance('VERIFIED', 'LEGACY_HIDDEN', '18');

  return canonical(obj([
    ['runId', str(runId)],
    ['ownerId', str(ownerId)],
    ['backupId', str(backupId)],
    ['projectId', str(projectId)],
    ['revisionId', get(get(input, 'revision'), 'revisionId')],
    ['inventoryChecksum', str(inventoryChecksum)],
    ['sourceCount', uint(sourceCount)],
    ['snapshot', get(revision, 'snapshot')],
    ['calls', arr(calls)],
    ['items', arr(items.map((item) => obj([['sourceKey', str(item.sourceKey)], ['itemId', str(item.itemId)],
      ['status', get(item.entry, 'disposition')], ['destination', get(item.entry, 'destination')],
      ['warnings', get(item.entry, 'warnings')]])))],
    ['artifacts', get(revision, 'artifacts')],
  ]));
}

// ---------------------------------------------------------------------------
// Command line.

const readExact = (file) => parseJson(readFileSync(file, 'utf8'));

function applyFlags(scenario, flags) {
  const s = scenario.obj;
  const declare = s.get('declare') ?? { obj: new Map() };
  const lieFor = (key) => {
    if (!declare.obj.has(key)) declare.obj.set(key, { obj: new Map() });
    return declare.obj.get(key).obj;
  };
  for (const [flag, value] of flags) {
    if (flag === '--lie-status' || flag === '--lie-warnings') {
      const cut = value.indexOf('=');
      if (cut < 0) fail(`${flag} needs KEY=VALUE`);
      const key = value.slice(0, cut);
      const text = value.slice(cut + 1);
      if (flag === '--lie-status') lieFor(key).set('parsedStatus', str(text));
      else lieFor(key).set('warnings', arr(text === '' ? [] : text.split(',').map(str)));
      s.set('declare', declare);
    } else if (flag === '--lie-inventory-checksum') {
      s.set('lieInventoryChecksum', true);
    } else if (flag === '--lie-snapshot-checksum') {
      s.set('lieSnapshotChecksum', true);
    } else if (flag === '--pad-to') {
      if (!/^[0-9]+$/.test(value)) fail('--pad-to needs a byte count');
      s.set('padTo', uint(value));
    } else {
      fail(`unknown flag ${flag}`);
    }
  }
}

function contentCases(file) {
  const cases = readExact(file).obj?.get('cases');
  if (!isArr(cases)) fail('"cases" must be an array');
  return cases.arr.map((c) => {
    const key = c.obj.get('key').str;
    const units = unitsOf(Object.fromEntries(c.obj), key);
    const value = judgeSource(key, textOfUnits(units));
    return value === undefined ? { valid: false } : { valid: true, value: canonical(value) };
  });
}

function main(argv) {
  const options = new Map();
  const flags = [];
  const valueless = new Set(['--lie-inventory-checksum', '--lie-snapshot-checksum']);
  for (let k = 0; k < argv.length; k++) {
    const flag = argv[k];
    const value = valueless.has(flag) ? '' : argv[++k];
    if (value === undefined) fail(`missing value after ${flag}`);
    if (
      ['--scenario', '--cases', '--content', '--labels', '--out', '--seeds', '--revision', '--session'].includes(
        flag,
      )
    ) {
      options.set(flag, value);
    } else {
      flags.push([flag, value]);
    }
  }
  const out = options.get('--out');
  if (options.has('--labels')) {
    writeFileSync(options.get('--labels'), PLACEMENT_LABELS.map((l) => `${l}\r\n`).join(''));
  } else if (options.has('--session')) {
    if (out === undefined) fail('--out is required');
    writeFileSync(out, migrationSession(readExact(options.get('--session'))));
  } else if (options.has('--revision')) {
    if (out === undefined) fail('--out is required');
    writeFileSync(out, migrationRevision(readExact(options.get('--revision'))));
  } else if (options.has('--content')) {
    if (out === undefined) fail('--out is required');
    writeFileSync(out, JSON.stringify(contentCases(options.get('--content'))));
  } else if (options.has('--cases')) {
    if (out === undefined) fail('--out is required');
    const cases = readExact(options.get('--cases'));
    if (!isObj(cases)) fail('the cases file must be an object');
    const parts = [];
    for (const [name, scenario] of cases.obj) {
      const g = generate(scenario);
      if (options.has('--seeds'))
        writeSeeds(options.get('--seeds'), name, scenario, g.snapshotText);
      const expected = JSON.stringify(g.expected);
      parts.push(
        `${stringText(name)}:{"checksum":${stringText(g.checksum)},"expected":${expected},"snapshot":${g.snapshotText}}`,
      );
    }
    writeFileSync(out, `{${parts.join(',')}}`);
  } else if (options.has('--scenario')) {
    if (out === undefined) fail('--out is required');
    const scenario = readExact(options.get('--scenario'));
    if (!isObj(scenario)) fail('a scenario must be an object');
    applyFlags(scenario, flags);
    const g = generate(scenario);
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, 'snapshot.json'), g.snapshotText);
    if (g.shortText !== undefined) writeFileSync(join(out, 'snapshot.short.json'), g.shortText);
    writeFileSync(join(out, 'checksum.txt'), g.checksum);
    writeFileSync(join(out, 'expected.json'), JSON.stringify(g.expected));
  } else {
    fail('one of --scenario, --cases, --content or --labels is required');
  }
}

try {
  main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`generate: ${error.message}\n`);
  process.exit(1);
}
