/*
 * Names the package expected for an announced version and checks that a Debian package really
 * carries that version. Both go through debian_version, so file name and control field are held to
 * the same spelling. The check runs dpkg-deb as a child, gathers its output until it ends or the
 * deadline passes, and compares the result exactly.
 */
#include "app/update_package.hpp"

#include <optional>
#include <variant>

#include "config/semver.hpp"
#include "platform/child_process.hpp"
#include "platform/path_text.hpp"

namespace vk::app {

Expected<std::string, std::string> debian_version(std::string_view version) {
  auto parsed = config::parse_semver(version);
  if (!parsed) return unexpected("\"" + std::string(version) + "\" is not a version");
  // In a Debian version the last hyphen separates the package revision, so a hyphen inside either
  // part would change the meaning. 1.2.3-rc-1 is therefore refused.
  if (parsed->pre_release.find('-') != std::string::npos ||
      parsed->build.find('-') != std::string::npos) {
    return unexpected("version " + std::string(version) + " has no Debian form");
  }
  std::string text = std::to_string(parsed->major) + "." + std::to_string(parsed->minor) + "." +
                     std::to_string(parsed->patch);
  // Debian sorts a tilde before the end of the text, which keeps a pre-release below its release:
  // 1.2.3-rc.1+5 becomes 1.2.3~rc.1+5.
  if (!parsed->pre_release.empty()) text += "~" + parsed->pre_release;
  if (!parsed->build.empty()) text += "+" + parsed->build;
  return text;
}

Expected<std::string, std::string> release_package_name(std::string_view version,
                                                        std::string_view platform) {
  if (platform == "linux-x86_64") {
    auto debian = debian_version(version);
    if (!debian) return unexpected(std::move(debian.error()));
    return "velkor-orvane_" + *debian + "_amd64.deb";
  }
  if (platform == "windows-x86_64") {
    // Parsed only to refuse a bad version; the name keeps the announced spelling, as in
    // velkor-orvane-1.2.3-rc.1-setup.exe.
    if (!config::parse_semver(version)) {
      return unexpected("\"" + std::string(version) + "\" is not a version");
    }
    return "velkor-orvane-" + std::string(version) + "-setup.exe";
  }
  return unexpected("no package is made for " + std::string(platform));
}

Expected<void, std::string> check_debian_package_version(const std::filesystem::path& package,
                                                         std::string_view version,
                                                         const std::filesystem::path& dpkg_deb,
                                                         std::chrono::milliseconds bound) {
  const auto refuse = [](std::string why) {
    return unexpected("the package's own version cannot be read: " + std::move(why));
  };
  auto expected = debian_version(version);
  if (!expected) return unexpected(std::move(expected.error()));
  // The path's bytes as the child gets them (UTF-8 where paths are not bytes).
  const auto package_text = platform::utf8_path(package);
  if (!package_text) return refuse("the package's path is not text");
  // Asked for a single field, dpkg-deb prints its value without the field's name. The C locale
  // keeps its messages untranslated.
  auto started = platform::ChildCommand(dpkg_deb)
                     .arg("--field")
                     .arg(*package_text)
                     .arg("Version")
                     .env("LC_ALL", "C")
                     .start();
  if (!started) return refuse(dpkg_deb.string() + ": " + started.error().message());
  // One fixed point in time for the whole run, so a child that keeps printing cannot extend its
  // time line by line.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> output;
  std::string errors;
  std::optional<platform::ExitStatus> ended;
  while (!ended) {
    auto event = started->events->next_until(deadline);
    if (!event) {
      (void)started->handle.kill();
      return refuse(dpkg_deb.filename().string() + " did not finish");
    }
    // The events ended without a termination report; the status stays empty and is refused below
    // as a failure.
    if (!*event) break;
    if (auto* line = std::get_if<platform::StdoutLine>(&**event)) {
      output.push_back(std::move(line->bytes));
    } else if (auto* error = std::get_if<platform::StderrLine>(&**event)) {
      // Only the first error line is kept, enough for a one-line reason.
      if (errors.empty()) errors = error->bytes;
    } else if (auto* terminated = std::get_if<platform::ChildTerminated>(&**event)) {
      ended = terminated->status;
    }
  }
  if (!ended || ended->code != 0) {
    return refuse(dpkg_deb.filename().string() + " failed" +
                  (errors.empty() ? std::string() : ": " + errors));
  }
  if (output.size() != 1 || output[0].empty()) return refuse("it has no one Version field");
  // Compared as text, not by version order: for an announced 1.2.3-rc.1 the field must read
  // 1.2.3~rc.1.
  if (output[0] != *expected) {
    return unexpected("the package is version " + output[0] + ", not the announced " + *expected);
  }
  return {};
}

}  // namespace vk::app
