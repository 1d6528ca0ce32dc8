// The call-media grant: which requests it allows, which it leaves undecided,
// and which window labels may receive it.
#include "app/media_permission.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/deployment.hpp"

namespace vk::app {
namespace {

using framework::PermissionKind;
using framework::PermissionRequest;
using framework::PermissionState;

// The handler writes its decision into the request, so the state is read back from the same
// object. A request the handler leaves alone reads Default.
PermissionState decide(PermissionKind kind, const std::string& uri) {
  PermissionRequest request(kind, uri);
  on_permission_requested(request);
  return request.state();
}

TEST(CallMediaGrant, DecidesCameraAndMicrophoneByTheRequestsHostAlone) {
  const std::string rtc(deployment::kRtcDomain);
  const std::string video(deployment::kVideoDomain1);
  const std::string cdn(deployment::kVideoDomain2);
  struct Case {
    std::string uri;
    PermissionState expected;
  };
  const Case cases[] = {
      {"vk://localhost/index.html", PermissionState::Allow},
      {"http://127.0.0.1:8080/call", PermissionState::Allow},
      {"https://" + rtc + "/room", PermissionState::Allow},
      {"https://meet." + video + "/x", PermissionState::Allow},
      {"https://a.b." + cdn, PermissionState::Allow},
      // User information and a port around an allowed host.
      {"https://user:pw@" + video + ":8443/x", PermissionState::Allow},
      {"https://MEET." + video + "/x", PermissionState::Allow},
      {"http://[127.0.0.1]/", PermissionState::Allow},
      // The domain's name glued to another word.
      {"https://evil" + video + "/x", PermissionState::Default},
      {"https://" + video + ".evil.example/x", PermissionState::Default},
      {"https://127.0.0.1@evil.example/", PermissionState::Default},
      {"https://unlisted.example/", PermissionState::Default},
      {"localhost", PermissionState::Default},
      {"", PermissionState::Default},
  };
  for (const Case& c : cases) {
    for (PermissionKind kind : {PermissionKind::Camera, PermissionKind::Microphone}) {
      EXPECT_EQ(decide(kind, c.uri), c.expected) << c.uri;
    }
  }
}

TEST(CallMediaGrant, NeverDecidesOtherKinds) {
  for (PermissionKind kind : {PermissionKind::Geolocation, PermissionKind::Notifications,
                              PermissionKind::ClipboardRead, PermissionKind::Other}) {
    // This address is allowed for camera and microphone above, so only the kind can account for
    // the Default.
    EXPECT_EQ(decide(kind, "vk://localhost/index.html"), PermissionState::Default);
  }
}

TEST(CallMediaGrant, AcceptsMainAndCallLabelsOnly) {
  // The prefix "call-" is enough, even with nothing after it, while "call" without the hyphen is
  // refused. Case counts, so "Main" and "Call-1" fail.
  for (const char* label : {"main", "call-", "call-1", "call-abc"}) {
    EXPECT_TRUE(call_media_label_accepted(label)) << label;
  }
  for (const char* label : {"Main", "call", "settings", "Call-1", ""}) {
    EXPECT_FALSE(call_media_label_accepted(label)) << label;
  }
}

}  // namespace
}  // namespace vk::app
