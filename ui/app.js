// Calls a few commands through the shell's page bridge and shows each answer
// or error, with what the call is there to show. Later work adds its commands
// to this list.
const calls = [
  {
    cmd: "spatial_repository_status",
    args: {},
    shows: "the local store's state: locked until a passphrase or the key store unlocks it",
  },
  {
    cmd: "engine_base",
    args: {},
    shows: "the address of the calculation engine this page talks to",
  },
  {
    cmd: "plugin:roomplan|start_room_scan",
    args: {},
    shows: "the access rules at work: no window may start a room scan, so a refusal is the right answer",
    refusalExpected: true,
  },
];

// Each answer is kept, as JSON, on its item (data-cmd, data-answer or
// data-error), so a driver can read what the page got. An expected refusal
// is shown as such, not as a fault.
function show(call, text, kind, json) {
  const item = document.createElement("li");
  item.className = kind;
  item.textContent = text;
  if (call) {
    item.dataset.cmd = call.cmd;
    item.dataset[kind === "ok" || kind === "unexpected" ? "answer" : "error"] = json;
    const note = document.createElement("div");
    note.className = "shows";
    note.textContent = call.shows;
    item.append(note);
  }
  document.getElementById("answers").append(item);
}

async function run() {
  const bridge = window.__VK_INTERNALS__;
  if (!bridge || typeof bridge.invoke !== "function") {
    show(null, "no page bridge: this page runs outside the shell", "error");
    return;
  }
  for (const call of calls) {
    const { cmd, args, refusalExpected } = call;
    try {
      const answer = JSON.stringify(await bridge.invoke(cmd, args));
      if (refusalExpected) {
        show(call, `${cmd} → ${answer} (should have been refused)`, "unexpected", answer);
      } else {
        show(call, `${cmd} → ${answer}`, "ok", answer);
      }
    } catch (error) {
      const text = typeof error === "string" ? error : JSON.stringify(error);
      if (refusalExpected) {
        show(call, `${cmd} refused, as expected: ${text}`, "expected", JSON.stringify(error));
      } else {
        show(call, `${cmd} ✗ ${text}`, "error", JSON.stringify(error));
      }
    }
  }
  document.body.dataset.answered = "true";
}

run();
