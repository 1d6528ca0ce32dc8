#pragma once
// URL patterns of the fetch scopes and of remote grant contexts, in the
// constructor-string form "<scheme>://<host>[:<port>][<path>][?<query>][#<fragment>]".
//
// A pattern matches a parsed URL (common/url.hpp), never a prefix of a text:
// - the scheme exactly;
// - the host exactly, or as a glob when the pattern's host holds "*";
// - the port exactly: none given (or the scheme's default) admits only the
//   default port, "*" any port;
// - no user info in the URL at all;
// - the path, query and fragment as globs ("*" spans "/") over the URL's
//   serialized (percent-encoded) forms; a path that is empty or "/" and a
//   query or fragment that is absent or empty take the wildcard "*".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/url.hpp"

namespace vk::config {

class UrlPattern {
 public:
  // The error names what is wrong with the pattern. Pure.
  [[nodiscard]] static Expected<UrlPattern, std::string> compile(std::string_view text);

  [[nodiscard]] bool matches(const Url& url) const;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  UrlPattern() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  bool host_glob_ = false;
  bool any_port_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

}  // namespace vk::config
