// Calls a few commands through the shell's page bridge and shows each answer
// or error. Later work adds its commands to this list.
const calls = [
  { cmd: "spatial_repository_status", args: {} },
  // Refused by the access table: no window may start a room scan.
  { cmd: "plugin:roomplan|start_room_scan", args: {} },
];

function show(text, kind) {
  const item = document.createElement("li");
  item.className = kind;
  item.textContent = text;
  document.getElementById("answers").append(item);
}

async function run() {
  const bridge = window.__VK_INTERNALS__;
  if (!bridge || typeof bridge.invoke !== "function") {
    show("no page bridge: this page runs outside the shell", "error");
    return;
  }
  for (const { cmd, args } of calls) {
    try {
      const answer = await bridge.invoke(cmd, args);
      show(`${cmd} → ${JSON.stringify(answer)}`, "ok");
    } catch (error) {
      show(`${cmd} ✗ ${typeof error === "string" ? error : JSON.stringify(error)}`, "error");
    }
  }
}

run();
