// The page's side of the IPC, in the page's world: invoke resolves or rejects
// its promise once, with the answer the channel sends back ("1" + JSON for a
// result, "0" + JSON for an error; an answer that is not JSON rejects with
// "the answer could not be read"); events the native side delivers reach the
// listeners of their name. Calls and answers cross to the bridge world as
// DOM events carrying "<call id>\n<text>", events as "[name,payload]"; a
// call's arguments are serialised once, here. Installed once per page,
// read-only after.
(function () {
  if (window.__VK_INTERNALS__) return;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;
  document.addEventListener("vk-ipc-answer", function (e) {
    if (typeof e.detail !== "string") return;
    var cut = e.detail.indexOf("\n");
    var id = Number(e.detail.slice(0, cut));
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var value;
    try {
      value = JSON.parse(e.detail.slice(cut + 2));
    } catch (error) {
      call.reject("the answer could not be read");
      return;
    }
    if (e.detail.charAt(cut + 1) === "1") call.resolve(value);
    else call.reject(value);
  });
  document.addEventListener("vk-ipc-event", function (e) {
    if (typeof e.detail !== "string") return;
    var event;
    try {
      event = JSON.parse(e.detail);
    } catch (error) {
      return;
    }
    if (Array.isArray(event)) deliver(event[0], event[1]);
  });
  function invoke(cmd, args) {
    var message;
    var id = nextCall++;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("vk-ipc-call", { detail: id + "\n" + message }));
    });
  }
  function listen(event, handler) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return id;
  }
  function unlisten(id) {
    listeners.delete(id);
  }
  function deliver(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  Object.defineProperty(window, "__VK_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
