// A stand-in for the WhatsApp connector in tests (Node.js 20, built-ins only):
// the command line, the standard streams and the events of the real one,
// with canned answers instead of WhatsApp, and misbehaviour on demand.
// See README.md.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const PINS = {
  protocolVersion: 1,
  connectorVersion: "0.1.0",
  whatsappWebJsVersion: "1.34.7",
  puppeteerVersion: "24.38.0",
  browserRevision: "1582197",
  browserVersion: "146.0.7680.31",
  platform: "win32",
  architecture: "x64",
};
const CAPABILITIES = [
  "qr_pairing",
  "paged_sync",
  "live_message_deltas",
  "ordered_send",
  "profile_erasure",
];

function refuse(reason) {
  fs.writeSync(2, `fake connector: ${reason}\n`);
  process.exit(2);
}

// --- The command line, the manifest, the browser and the folders ----------

const args = process.argv.slice(1);
const FLAGS = ["--app-data-root", "--browser-executable", "--runtime-manifest"];
if (args.length !== 7) refuse(`expected 7 arguments, got ${args.length}`);
if (path.basename(args[0]) !== "index.mjs") refuse("the first argument is not index.mjs");
FLAGS.forEach((flag, i) => {
  if (args[1 + 2 * i] !== flag) refuse(`argument ${2 + 2 * i} is not ${flag}`);
});
const [entryScript, , appData, , browser, , manifestPath] = args;
for (const p of [entryScript, appData, browser, manifestPath]) {
  if (!path.isAbsolute(p) || fs.realpathSync(p) !== p) refuse(`${p} is not canonical`);
}

let manifest;
try {
  manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
} catch {
  refuse("unreadable manifest");
}
if (manifest === null || typeof manifest !== "object" || Array.isArray(manifest)) {
  refuse("the manifest is not an object");
}
for (const [key, value] of Object.entries(PINS)) {
  if (manifest[key] !== value) refuse(`manifest ${key} is not ${value}`);
}
if (JSON.stringify(manifest.capabilities) !== JSON.stringify(CAPABILITIES)) {
  refuse("manifest capabilities differ");
}
const expectedBrowser = path.resolve(path.dirname(manifestPath), manifest.relativeBrowserExecutable);
if (fs.realpathSync(expectedBrowser) !== browser) refuse("the browser is not the manifest's");
const digest = createHash("sha256").update(fs.readFileSync(browser)).digest("hex");
if (digest !== String(manifest.browserExecutableSha256).toLowerCase()) {
  refuse("browser digest differs");
}

const isRealDirectory = (p) => {
  try {
    return fs.lstatSync(p).isDirectory();
  } catch {
    return false;
  }
};
const authFolder = path.join(appData, "whatsapp-auth");
const sessionFolder = path.join(authFolder, "session-velkor");
for (const folder of [appData, authFolder, path.join(appData, "whatsapp-web-cache")]) {
  if (!isRealDirectory(folder)) refuse(`${folder} is not a directory`);
}

// --- Scenario and logs -----------------------------------------------------

const logFolder = path.join(appData, "fake-connector");
fs.mkdirSync(logFolder, { recursive: true });
const logPath = (name) => path.join(logFolder, name);
let scenario = {};
try {
  scenario = JSON.parse(fs.readFileSync(logPath("scenario.json"), "utf8"));
} catch (error) {
  if (error.code !== "ENOENT") refuse("unreadable scenario");
}

if (scenario.closeStderrEarly) fs.closeSync(2);
const log = (line) => {
  if (!scenario.closeStderrEarly) fs.writeSync(2, `${line}\n`);
};

fs.writeFileSync(logPath("argv.json"), JSON.stringify(args));
fs.writeFileSync(logPath("env.json"), JSON.stringify(process.env));
const fds = [];
for (const name of fs.readdirSync("/proc/self/fd")) {
  try {
    fds.push({ fd: Number(name), target: fs.readlinkSync(`/proc/self/fd/${name}`) });
  } catch {
    // the directory's own descriptor, closed by now
  }
}
fs.writeFileSync(logPath("fds.json"), JSON.stringify(fds));

// --- Grandchildren ---------------------------------------------------------

const holdScript = (ignoreSigterm) =>
  `${ignoreSigterm ? "process.on('SIGTERM', () => {});" : ""}setInterval(() => {}, 1 << 30);`;

function spawnGrandchildren(options) {
  const pids = [];
  const count = options.count ?? 1;
  for (let i = 0; i < count; i += 1) {
    if (options.doubleFork) {
      // The middle process starts the holder, reports its pid and exits: the
      // holder loses its parent at once.
      const middle = spawnSync(
        process.execPath,
        [
          "-e",
          `const { spawn } = require("node:child_process");` +
            `const child = spawn(process.execPath, ["-e", ${JSON.stringify(
              holdScript(options.ignoreSigterm),
            )}], { detached: ${Boolean(options.detached)}, stdio: "ignore" });` +
            `process.stdout.write(String(child.pid)); child.unref();`,
        ],
        { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
      );
      pids.push(Number(middle.stdout));
    } else {
      const child = spawn(process.execPath, ["-e", holdScript(options.ignoreSigterm)], {
        detached: Boolean(options.detached),
        stdio: "ignore",
      });
      child.unref();
      pids.push(child.pid);
    }
  }
  return pids;
}

const grandchildren = scenario.spawnGrandchildren
  ? spawnGrandchildren(scenario.spawnGrandchildren)
  : [];
fs.writeFileSync(logPath("pids.json"), JSON.stringify({ leader: process.pid, grandchildren }));

// --- Output ----------------------------------------------------------------

// Whole writes on the inherited descriptor, so nothing is lost at exit.
function writeAll(fd, data) {
  const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : data;
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += fs.writeSync(fd, bytes, offset, bytes.length - offset);
    } catch (error) {
      if (error.code !== "EAGAIN") throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
    }
  }
}

let eventNumber = 0;
function emit(type, payload) {
  eventNumber += 1;
  writeAll(1, JSON.stringify({ v: 1, id: `ev-${eventNumber}`, type, payload }) + "\n");
}

function writeRawFrames(frames) {
  for (const frame of frames ?? []) {
    writeAll(1, frame.base64 !== undefined ? Buffer.from(frame.base64, "base64") : frame.text);
  }
}

function exit(code) {
  if (scenario.unterminatedAtExit) writeAll(1, '{"v":1,"id":"cut","type":"SYNC_');
  process.exit(code);
}

// --- Fixtures --------------------------------------------------------------

const THREAD = {
  id: "thread-1",
  kind: "direct",
  displayName: "Fixture Contact",
  unreadCount: 1,
  lastMessageAt: 1_700_000_000_002,
  lastMessageId: "msg-2",
};

function message(n, threadId) {
  const media = n % 2 === 0;
  return {
    id: `msg-${n}`,
    threadId,
    senderId: "sender-1",
    direction: "inbound",
    kind: media ? "image" : "text",
    body: media ? "" : `message ${n}`,
    sentAt: 1_700_000_000_000 + n,
    delivery: "received",
    replyToId: null,
    ...(media
      ? {
          media: {
            mimeType: "image/jpeg",
            fileName: null,
            sizeBytes: 2048,
            width: 640,
            height: 480,
            durationSeconds: null,
          },
        }
      : {}),
  };
}

function syncProgress(firstPageReady) {
  emit("SYNC_PROGRESS", {
    completedThreads: firstPageReady ? 1 : 0,
    estimatedThreads: 1,
    completedMessages: firstPageReady ? 2 : 0,
    estimatedMessages: null,
    firstPageReady,
  });
}

function syncSession() {
  emit("STATE_CHANGED", { state: "connecting" });
  emit("STATE_CHANGED", { state: "initial_sync" });
  syncProgress(false);
  emit("THREAD_UPSERTED", THREAD);
  emit("MESSAGE_UPSERTED", message(1, THREAD.id));
  emit("MESSAGE_UPSERTED", message(2, THREAD.id));
  syncProgress(true);
  emit("STATE_CHANGED", { state: "ready" });
}

// --- Commands --------------------------------------------------------------

let sentMessages = 0;
const answers = {
  START() {
    if (isRealDirectory(sessionFolder)) {
      syncSession();
    } else {
      emit("STATE_CHANGED", { state: "needs_relink", reasonCode: "VK-WA-LOCAL-RELINK" });
    }
  },
  BEGIN_PAIRING() {
    emit("STATE_CHANGED", { state: "pairing" });
    emit("QR_CHANGED", {
      qr: "fake-qr-1",
      expiresAt: Date.now() + (scenario.qrExpiresAtOffsetMs ?? 60_000),
      sequence: 1,
    });
    if (scenario.pairingCompletesAfterMs !== undefined) {
      setTimeout(() => {
        fs.mkdirSync(sessionFolder, { recursive: true });
        syncSession();
      }, scenario.pairingCompletesAfterMs);
    }
  },
  REFRESH() {
    syncProgress(true);
  },
  LIST_THREADS() {
    emit("THREAD_UPSERTED", THREAD);
  },
  GET_MESSAGES(command) {
    const threadId = command.payload?.threadId ?? THREAD.id;
    emit("MESSAGE_UPSERTED", message(1, threadId));
    emit("MESSAGE_UPSERTED", message(2, threadId));
  },
  SEND_MESSAGE(command) {
    sentMessages += 1;
    const threadId = command.payload?.threadId ?? THREAD.id;
    emit("SEND_STATUS", { clientRequestId: command.id, status: "queued", threadId });
    emit("SEND_STATUS", {
      clientRequestId: command.id,
      status: "sent",
      threadId,
      messageId: `sent-${sentMessages}`,
      at: Date.now(),
    });
  },
  DISCONNECT_AND_ERASE() {
    if (scenario.eraseLeavesSession) return;
    let entry;
    try {
      entry = fs.lstatSync(sessionFolder);
    } catch {
      return;
    }
    // Never through a link: only a real directory is removed.
    if (entry.isDirectory()) fs.rmSync(sessionFolder, { recursive: true, force: true });
  },
  SHUTDOWN() {
    if (scenario.hangOnShutdown) return;
    exit(scenario.shutdownExitCode ?? 0);
  },
};

function handle(line) {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    log("unreadable command");
    exit(3);
  }
  writeRawFrames(scenario.rawOnCommand?.[command.type]);
  const answer = answers[command.type];
  if (answer) answer(command);
}

// --- The run ---------------------------------------------------------------

writeRawFrames(scenario.rawBeforeHello);
if (!scenario.noHello) {
  emit("HELLO", {
    protocolVersion: PINS.protocolVersion,
    connectorVersion: PINS.connectorVersion,
    whatsappWebJsVersion: PINS.whatsappWebJsVersion,
    browserVersion: PINS.browserVersion,
    capabilities: CAPABILITIES,
    ...(scenario.helloOverride ?? {}),
  });
}
writeRawFrames(scenario.rawAfterHello);
if (scenario.exitAfterHello) exit(0);
if (scenario.oversizedLine) writeAll(1, "x".repeat(1_048_577) + "\n");
if (scenario.stderrFlood && !scenario.closeStderrEarly) {
  const chunk = Buffer.alloc(65_536, "e");
  for (let left = scenario.stderrFlood; left > 0; left -= chunk.length) {
    writeAll(2, left >= chunk.length ? chunk : chunk.subarray(0, left));
  }
}
for (let i = 0; i < (scenario.eventFlood ?? 0); i += 1) {
  emit("THREAD_UPSERTED", { ...THREAD, unreadCount: i });
}
if (scenario.leaderExitAfterMs !== undefined) {
  setTimeout(() => process.exit(0), scenario.leaderExitAfterMs);
}

if (scenario.noReadStdin) {
  setInterval(() => {}, 1 << 30);
} else {
  let pending = Buffer.alloc(0);
  process.stdin.on("data", (chunk) => {
    fs.appendFileSync(logPath("stdin.log"), chunk);
    fs.appendFileSync(logPath("stdin-chunks.log"), `${chunk.length}\n`);
    pending = Buffer.concat([pending, chunk]);
    for (let at; (at = pending.indexOf(10)) >= 0; ) {
      const line = pending.subarray(0, at).toString("utf8");
      pending = pending.subarray(at + 1);
      handle(line);
    }
  });
  // The shell closes standard input when it is done with the connector.
  process.stdin.on("end", () => {
    if (scenario.hangOnShutdown) {
      setInterval(() => {}, 1 << 30);
      return;
    }
    exit(0);
  });
}
