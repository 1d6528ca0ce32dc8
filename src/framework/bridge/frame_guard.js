// At document start of every app page in a frame, whoever frames it: the
// page stops loading before any of it is parsed (nothing shows, none of its
// scripts runs), as the policy's frame-ancestors 'none' asks. The web engine
// applies neither frame-ancestors nor X-Frame-Options to a scheme of ours,
// and tells the scheme handler nothing of the requesting frame; a framing
// page cannot reach into this one before this has run.
(function () {
  if (window.top !== window) window.stop();
})();
