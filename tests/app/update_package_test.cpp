// The update packages' names and a Debian package's own version, read from
// packages dpkg-deb builds here.
#include "app/update_package.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vk::app {
namespace {

using testing::TempDir;

TEST(UpdatePackage, NamesAreTheReleaseStepsOnesAndOnlyForVersions) {
  struct Case {
    std::string version;
    std::string platform;
    std::string name;  // or "error: ..."
  };
  const std::vector<Case> cases = {
      {"0.12.0", "linux-x86_64", "velkor-orvane_0.12.0_amd64.deb"},
      {"1.0.0-rc.1", "linux-x86_64", "velkor-orvane_1.0.0~rc.1_amd64.deb"},
      {"1.0.0-rc.1+b.7", "linux-x86_64", "velkor-orvane_1.0.0~rc.1+b.7_amd64.deb"},
      {"1.0.0-rc-1", "linux-x86_64", "error: version 1.0.0-rc-1 has no Debian form"},
      {"0.12.0", "windows-x86_64", "velkor-orvane-0.12.0-setup.exe"},
      {"1.0.0-rc.1", "windows-x86_64", "velkor-orvane-1.0.0-rc.1-setup.exe"},
      {"1.0", "linux-x86_64", "error: \"1.0\" is not a version"},
      {"../1.0.0", "windows-x86_64", "error: \"../1.0.0\" is not a version"},
      {"1.0.0", "darwin-arm64", "error: no package is made for darwin-arm64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.platform);
    const auto name = release_package_name(c.version, c.platform);
    // A refusal is folded into the same string behind "error: ", so one comparison covers both
    // outcomes and a refusal cannot pass for a name.
    EXPECT_EQ(name ? *name : "error: " + name.error(), c.name);
  }
}

class DebianPackageVersion : public ::testing::Test {
 protected:
  // A package saying it is `version`, as dpkg-deb builds one.
  std::filesystem::path build_package(const std::string& version) {
    // The version is part of both paths, so a test can build several packages side by side: 0.10.0
    // gives stage-0.10.0 and p-0.10.0.deb.
    const auto stage = temp_ / ("stage-" + version);
    std::filesystem::create_directories(stage / "DEBIAN");
    testing::write_file(stage / "DEBIAN" / "control",
                        "Package: velkor-orvane\nVersion: " + version +
                            "\nArchitecture: amd64\nMaintainer: T <t@velkor.invalid>\n"
                            "Description: test package\n test\n");
    const auto package = temp_ / ("p-" + version + ".deb");
    // The quotes keep the shell from interpreting the paths. The tool's output is dropped, so its
    // exit status alone tells whether the build worked.
    const std::string command = "dpkg-deb --root-owner-group --build '" + stage.string() + "' '" +
                                package.string() + "' >/dev/null 2>&1";
    // An ASSERT macro cannot be used in a function that returns a value, so a failed build is
    // recorded and the path is still returned.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "dpkg-deb could not build";
    return package;
  }

  TempDir temp_;
};

TEST_F(DebianPackageVersion, OnlyThePackagesOwnVersionPasses) {
  const auto package = build_package("0.10.0");
  const auto pre_release = build_package("1.0.0~rc.1");
  // The first line is the ar signature a Debian package begins with, but no valid member follows
  // it.
  testing::write_file(temp_ / "not-a-package.deb", "!<arch>\nnothing here");
  struct Case {
    std::filesystem::path package;
    std::string version;
    std::string error;  // "" when it passes
  };
  // The announced version is compared in its Debian form: 1.0.0-rc.1 matches a package that says
  // 1.0.0~rc.1, while 1.0.0 does not.
  const std::vector<Case> cases = {
      {package, "0.10.0", ""},
      {pre_release, "1.0.0-rc.1", ""},
      {package, "9.9.9", "the package is version 0.10.0, not the announced 9.9.9"},
      {pre_release, "1.0.0", "the package is version 1.0.0~rc.1, not the announced 1.0.0"},
      {temp_ / "not-a-package.deb", "0.10.0", "the package's own version cannot be read: "},
      {temp_ / "missing.deb", "0.10.0", "the package's own version cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package.string() + " " + c.version);
    const auto checked = check_debian_package_version(c.package, c.version, "/usr/bin/dpkg-deb");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    // Just the beginning is compared, because the unreadable cases go on with a reason that is not
    // fixed here.
    EXPECT_EQ(checked.error().substr(0, c.error.size()), c.error);
  }
}

// A check that cannot be made refuses: it is never skipped.
TEST_F(DebianPackageVersion, AMissingFailingOrHangingToolRefuses) {
  const auto package = build_package("0.10.0");
  // With exec the sleep takes over the shell's process, so the process that hangs is the started
  // one and not a child that could outlive it.
  testing::write_file(temp_ / "hangs", "#!/bin/sh\nexec sleep 1000\n");
  testing::write_file(temp_ / "fails", "#!/bin/sh\necho 'no such thing' >&2\nexit 2\n");
  testing::write_file(temp_ / "says-nothing", "#!/bin/sh\nexit 0\n");
  for (const char* script : {"hangs", "fails", "says-nothing"}) {
    // The scripts are run as programs and need the execute bit. "missing" is never written, so
    // starting it must fail.
    std::filesystem::permissions(temp_ / script, std::filesystem::perms::owner_all);
  }
  // Only the hanging tool meets its short bound; the others answer long
  // before theirs, however loaded the machine.
  struct Case {
    std::string tool;
    std::chrono::milliseconds bound;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", std::chrono::seconds(60),
       "the package's own version cannot be read: " + (temp_ / "missing").string() +
           ": No such file or directory"},
      {"hangs", std::chrono::milliseconds(200),
       "the package's own version cannot be read: hangs did not finish"},
      {"fails", std::chrono::seconds(60),
       "the package's own version cannot be read: fails failed: no such thing"},
      {"says-nothing", std::chrono::seconds(60),
       "the package's own version cannot be read: it has no one Version field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The package is sound and its version matches, so a refusal can come from the tool alone.
    const auto checked = check_debian_package_version(package, "0.10.0", temp_ / c.tool, c.bound);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace vk::app
