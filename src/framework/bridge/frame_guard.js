// At document start of every document in a frame, whoever frames it: a
// document of the application's origin stops loading before any of it is
// parsed (nothing shows, none of its scripts runs), as the policy's
// frame-ancestors 'none' asks. The web engine applies neither
// frame-ancestors nor X-Frame-Options to a scheme of ours, and tells the
// scheme handler nothing of the requesting frame; a framing page cannot
// reach into this one before this has run. It runs in every frame and looks
// at the origin itself: an app URL of any path, query or fragment, and the
// srcdoc and blank documents an app page makes (their URL is "about:", their
// origin the app's) are all covered.
(function () {
  if (window.top === window) return;
  var app = "vk://localhost";
  if (location.origin === app || self.origin === app) window.stop();
})();
