// A stand-in for the WhatsApp connector in tests (Node.js, built-ins only):
// the command line, the standard streams and the events of the real one,
// with canned answers instead of WhatsApp. See README.md.
import { createInterface } from "node:readline";

const options = new Map();
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 2) options.set(args[i], args[i + 1]);
for (const name of ["--app-data-root", "--browser-executable", "--runtime-manifest"]) {
  if (!options.get(name)) {
    process.stderr.write(`missing ${name}\n`);
    process.exit(2);
  }
}

let eventNumber = 0;
function emit(type, payload) {
  eventNumber += 1;
  process.stdout.write(JSON.stringify({ v: 1, id: `ev-${eventNumber}`, type, payload }) + "\n");
}

function message(n, media) {
  return {
    id: `msg-${n}`,
    threadId: "thread-1",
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

const answers = {
  START() {
    emit("STATE_CHANGED", { state: "connecting" });
    emit("STATE_CHANGED", { state: "initial_sync" });
    emit("SYNC_PROGRESS", {
      completedThreads: 1,
      estimatedThreads: 1,
      completedMessages: 2,
      estimatedMessages: null,
      firstPageReady: true,
    });
    emit("STATE_CHANGED", { state: "ready" });
    emit("MESSAGE_UPSERTED", message(1, false));
    emit("MESSAGE_UPSERTED", message(2, true));
  },
  BEGIN_PAIRING() {
    emit("STATE_CHANGED", { state: "pairing" });
    emit("QR_CHANGED", { qr: "fake-qr", expiresAt: Date.now() + 60_000, sequence: 1 });
  },
  SHUTDOWN() {
    process.exit(0);
  },
  DISCONNECT_AND_ERASE() {},
};

emit("HELLO", {
  protocolVersion: 1,
  connectorVersion: "0.1.0",
  whatsappWebJsVersion: "1.34.7",
  browserVersion: "146.0.7680.31",
  capabilities: ["qr_pairing", "paged_sync", "live_message_deltas", "ordered_send", "profile_erasure"],
});

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    process.stderr.write("unreadable command\n");
    process.exit(3);
  }
  const answer = answers[command.type];
  if (answer) answer();
});
// The shell closes standard input when it is done with the connector.
lines.on("close", () => process.exit(0));
