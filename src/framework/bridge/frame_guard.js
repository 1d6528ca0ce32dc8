// At document start of every app page in a frame: unless every ancestor is
// of the page's own origin, the page stops loading before any of it is parsed
// (nothing shows, none of its scripts runs). The web engine applies neither
// frame-ancestors nor X-Frame-Options to a scheme of ours, and tells the
// scheme handler nothing of the requesting frame; a framing page of another
// origin cannot reach into this one to change what it reads here.
(function () {
  if (window.top === window) return;
  var ancestors = window.location.ancestorOrigins;
  var own = window.location.origin;
  var foreign = !ancestors;
  for (var i = 0; !foreign && i < ancestors.length; ++i) foreign = ancestors[i] !== own;
  if (foreign) window.stop();
})();
