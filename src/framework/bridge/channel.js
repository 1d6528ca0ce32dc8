// The bridge world's side: hands each call's text to the channel as it is
// (the page serialised it once) and the answer back to the page, both as
// "<call id>\n<text>". A page's calls go out in the order made. A large call
// goes in parts ("+" and a part, then "=" and the last one), each sent once
// the one before is taken, so no single message stops the window's main
// thread for long and a page sending faster than the window takes is held
// back; a whole call's text starts with "{".
(function () {
  var channel = window.webkit.messageHandlers.vkIpc;
  var kPart = 262144;
  var sent = Promise.resolve();
  function answer(id, reply) {
    document.dispatchEvent(new CustomEvent("vk-ipc-answer", { detail: id + "\n" + String(reply) }));
  }
  function unsent(id) {
    answer(id, '0"the call could not be sent"');
  }
  document.addEventListener("vk-ipc-call", function (e) {
    if (typeof e.detail !== "string") return;
    var cut = e.detail.indexOf("\n");
    if (cut <= 0) return;
    var id = e.detail.slice(0, cut);
    var text = e.detail.slice(cut + 1);
    sent = sent.then(function () {
      if (text.length <= kPart) {
        channel.postMessage(text).then(function (reply) { answer(id, reply); }, function () { unsent(id); });
        return;
      }
      var at = 0;
      function next() {
        var end = at + kPart;
        if (end >= text.length) {
          channel.postMessage("=" + text.slice(at)).then(function (reply) { answer(id, reply); }, function () { unsent(id); });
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
