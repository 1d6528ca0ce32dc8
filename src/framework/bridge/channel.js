// The bridge world's side: hands each call's text to the channel as it is
// (the page serialised it once) and the answer back to the page, both as
// "<call id>\n<text>". A page's calls go out in the order made. A large call
// goes in parts ("+" and a part, then "=" and the last one), each sent once
// the one before is taken, so no single message stops the window's main
// thread for long and a page sending faster than the window takes is held
// back; a whole call's text starts with "{", and nothing else the page
// hands over is sent: the channel's own messages ("+", "=", "<") are this
// script's alone.
//
// Large answers and events come the other way in pieces: the window answers
// "*<id>" (or hands an event over as its id), and this script asks for the
// pieces one message at a time ("<<id>"; each reply is "+" and a piece, or
// "=" and the last one), so the window's main loop runs between them. Answers
// reach the page in the order the window gave them, each once and whole;
// events likewise, in an order of their own, so an answer never waits for an
// event.
(function () {
  var channel = window.webkit.messageHandlers.vkIpc;
  var kPart = 262144;
  var kLost = '["vk://events-lost",{"count":1}]';
  var sent = Promise.resolve();
  var answers = Promise.resolve();
  var events = Promise.resolve();
  function answer(id, reply) {
    document.dispatchEvent(new CustomEvent("vk-ipc-answer", { detail: id + "\n" + String(reply) }));
  }
  // The whole text of a large answer or event, from its pieces.
  function pull(id) {
    var pieces = [];
    function next() {
      return channel.postMessage("<" + id).then(function (reply) {
        reply = String(reply);
        var kind = reply.charAt(0);
        if (kind !== "+" && kind !== "=") throw new Error("the text is gone");
        pieces.push(reply.slice(1));
        return kind === "=" ? pieces.join("") : next();
      });
    }
    return next();
  }
  function received(id, reply) {
    reply = String(reply);
    var text = reply.charAt(0) !== "*" ? reply : pull(reply.slice(1)).catch(function () {
      return '0"the answer could not be received"';
    });
    answers = answers.then(function () { return text; }).then(function (whole) { answer(id, whole); });
  }
  function unsent(id) {
    received(id, '0"the call could not be sent"');
  }
  // Called by the window, in this world only: `large` is false with the
  // event's text ("[name,payload]") or true with its id. Settles once the
  // event has been dispatched: the window counts it as held until then. An
  // event whose pieces the window no longer has is told to the page as one
  // event lost, never skipped silently.
  Object.defineProperty(window, "__vkBridgeEvent", {
    value: function (large, value) {
      var text = large ? pull(String(value)).catch(function () { return kLost; }) : String(value);
      events = events.then(function () { return text; }).then(function (whole) {
        document.dispatchEvent(new CustomEvent("vk-ipc-event", { detail: whole }));
      });
      return events;
    },
    writable: false,
    configurable: false,
  });
  document.addEventListener("vk-ipc-call", function (e) {
    if (typeof e.detail !== "string") return;
    var cut = e.detail.indexOf("\n");
    if (cut <= 0) return;
    var id = e.detail.slice(0, cut);
    var text = e.detail.slice(cut + 1);
    if (text.charAt(0) !== "{") {
      received(id, '0"invalid IPC message"');
      return;
    }
    sent = sent.then(function () {
      if (text.length <= kPart) {
        channel.postMessage(text).then(function (reply) { received(id, reply); }, function () { unsent(id); });
        return;
      }
      var at = 0;
      function next() {
        var end = at + kPart;
        if (end >= text.length) {
          channel.postMessage("=" + text.slice(at)).then(function (reply) { received(id, reply); }, function () { unsent(id); });
          return;
        }
        // A part never ends inside a surrogate pair.
        var last = text.charCodeAt(end - 1);
        if (last >= 0xd800 && last <= 0xdbff) end -= 1;
        var part = "+" + text.slice(at, end);
        at = end;
        return channel.postMessage(part).then(next);
      }
      return next().catch(function () { unsent(id); });
    });
  });
})();
