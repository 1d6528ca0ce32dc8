// Calls a few commands through the shell's page bridge and shows each answer
// or error. Later work adds its commands to this list.
const calls = [
  { cmd: "spatial_repository_status", args: {} },
  { cmd: "engine_base", args: {} },
  // Refused by the access table: no window may start a room scan.
  { cmd: "plugin:roomplan|start_room_scan", args: {} },
];

// Each answer is kept, as JSON, on its item (data-cmd, data-answer or
// data-error), so a driver can read what the page got.
function show(cmd, text, kind, json) {
  const item = document.createElement("li");
  item.className = kind;
  item.textContent = text;
  if (cmd) {
    item.dataset.cmd = cmd;
    item.dataset[kind === "ok" ? "answer" : "error"] = json;
  }
  document.getElementById("answers").append(item);
}

async function run() {
  const bridge = window.__VK_INTERNALS__;
  if (!bridge || typeof bridge.invoke !== "function") {
    show(null, "no page bridge: this page runs outside the shell", "error");
    return;
  }
  for (const { cmd, args } of calls) {
    try {
      const answer = JSON.stringify(await bridge.invoke(cmd, args));
      show(cmd, `${cmd} → ${answer}`, "ok", answer);
    } catch (error) {
      const text = typeof error === "string" ? error : JSON.stringify(error);
      show(cmd, `${cmd} ✗ ${text}`, "error", JSON.stringify(error));
    }
  }
  document.body.dataset.answered = "true";
}

run();
