// At document start of every document in a frame, whoever frames it: a
// document of the application's origin stops loading before any of it is
// parsed (nothing shows, none of its scripts runs), as the policy's
// frame-ancestors 'none' asks. The web engine applies neither
// frame-ancestors nor X-Frame-Options to a scheme of ours, and tells the
// scheme handler nothing of the requesting frame; a framing page cannot
// reach into this one before this has run. It runs in every frame and looks
// at the origin itself: an app URL of any path, query or fragment, and the
// srcdoc documents an app page makes (their URL is "about:srcdoc", their
// origin the app's) are all covered. A blank document is left alone: it
// holds nothing of its own (what its page writes into it, the page could
// run itself), and stopping a frame's first blank document would stop the
// frame's navigation as it begins.
(function () {
  if (window.top === window) return;
  var app = "vk://localhost";
  if (location.origin !== app && self.origin !== app) return;
  if (location.protocol === "about:" && location.pathname === "blank") return;
  window.stop();
  // A srcdoc document cut off while parsed never finishes loading, and its
  // page would wait for it for ever: a blank document takes its place.
  if (location.protocol === "about:") location.replace("about:blank");
})();
