// scripts/package on this build: the Debian package's contents and control
// fields, its minisign signature and manifest checked with a key pair the
// test makes (libsodium), then the package unpacked into a scratch folder and
// its program started headless from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "framework/plugins/minisign.hpp"
#include "framework/plugins/update_manifest.hpp"
#include "support/engine_scripts.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::Child;
using vk::testing::MinisignSigner;
using vk::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command line, its output into `output`; the exit status.
int run(const std::string& command, const fs::path& output) {
  const int status = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    signer_ = new MinisignSigner(MinisignSigner::random());
    const fs::path key = folder_->path() / "update.key";
    std::ofstream(key) << signer_->secret_key_file();
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    const std::string command = std::string(VK_SOURCE_DIR) + "/scripts/package --no-build --key '" +
                                key.string() + "' --build-dir '" + VK_BINARY_DIR + "' --out '" +
                                (folder_->path() / "out").string() +
                                "' --url https://downloads.example/p.deb --notes 'Fixes.'";
    status_ = run(command, folder_->path() / "package.log");
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete folder_;
  }

  static fs::path out() { return folder_->path() / "out"; }
  static fs::path package() { return out() / ("velkor-orvane_" VK_VERSION "_amd64.deb"); }
  static std::string log() { return read_file(folder_->path() / "package.log"); }

  static inline TempDir* folder_ = nullptr;
  static inline MinisignSigner* signer_ = nullptr;
  static inline int status_ = -1;
};

TEST_F(PackageTest, HoldsTheInstalledLayoutDesktopEntryIconAndDependencies) {
  ASSERT_EQ(status_, 0) << log();
  ASSERT_TRUE(fs::is_regular_file(package())) << log();
  const fs::path listing = folder_->path() / "listing.txt";
  ASSERT_EQ(run("dpkg-deb -c '" + package().string() + "'", listing), 0);
  const std::string contents = read_file(listing);
  for (const std::string entry :
       {"./usr/lib/velkor-orvane/velkor-orvane", "./usr/lib/velkor-orvane/vk-job-keeper",
        "./usr/lib/velkor-orvane/vk-whatsapp-connector", "./usr/lib/velkor-orvane/resources/",
        "./usr/bin/velkor-orvane -> ../lib/velkor-orvane/velkor-orvane",
        "./usr/share/applications/com.velkor.orvane.desktop",
        "./usr/share/icons/hicolor/32x32/apps/velkor-orvane.png"}) {
    EXPECT_NE(contents.find(entry), std::string::npos) << entry << "\n" << contents;
  }
  EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos) << contents;

  const fs::path fields = folder_->path() / "fields.txt";
  ASSERT_EQ(
      run("dpkg-deb -f '" + package().string() + "' Package Version Architecture Depends", fields),
      0);
  const std::string control = read_file(fields);
  EXPECT_NE(control.find("Package: velkor-orvane\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Version: " VK_VERSION "\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Architecture: amd64\n"), std::string::npos) << control;
  for (const std::string library : {"libc6", "libssl3", "libcurl", "xdg-utils"}) {
    EXPECT_NE(control.find(library), std::string::npos) << library << "\n" << control;
  }
}

TEST_F(PackageTest, IsSignedWithTheGivenKeyAndDescribedByItsManifest) {
  ASSERT_EQ(status_, 0) << log();
  using namespace vk::framework;
  const auto key = parse_minisign_public_key(signer_->public_key_file()).value();
  const std::string signature_file = read_file(package().string() + ".minisig");
  const auto signature = parse_minisign_signature(signature_file);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->algorithm, MinisignAlgorithm::Prehashed);
  EXPECT_NE(signature->trusted_comment.find("file:" + package().filename().string()),
            std::string::npos);
  const auto verified = verify_minisign_file(key, *signature, package());
  EXPECT_TRUE(verified) << verified.error();
  const auto other = parse_minisign_public_key(MinisignSigner::random().public_key_file()).value();
  EXPECT_FALSE(verify_minisign_file(other, *signature, package()));

  const auto manifest = parse_update_manifest(read_file(out() / "latest.json"), kLinuxPlatform);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, VK_VERSION);
  EXPECT_EQ(manifest->notes, "Fixes.");
  EXPECT_EQ(manifest->url, "https://downloads.example/p.deb");
  EXPECT_EQ(manifest->signature, MinisignSigner::base64_of(signature_file));
}

TEST_F(PackageTest, AKeyThatIsNotAMinisignSecretKeyIsRefusedBeforeAnythingIsMade) {
  TempDir scratch;
  std::ofstream(scratch.path() / "public.key") << signer_->public_key_file();
  const std::string command = std::string(VK_SOURCE_DIR) + "/scripts/package --no-build --key '" +
                              (scratch.path() / "public.key").string() + "' --build-dir '" +
                              VK_BINARY_DIR + "' --out '" + (scratch.path() / "out").string() + "'";
  EXPECT_EQ(run(command, scratch.path() / "log"), 1);
  EXPECT_NE(read_file(scratch.path() / "log").find("not a minisign secret-key file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}

// Unpacked anywhere, the program finds its folder through its own path and
// runs headless; the command surface on that resource folder answers.
TEST_F(PackageTest, UnpackedIntoAScratchFolderItStartsHeadlessAndServes) {
  ASSERT_EQ(status_, 0) << log();
  TempDir scratch;
  const fs::path root = scratch.path() / "root";
  ASSERT_EQ(run("dpkg-deb -x '" + package().string() + "' '" + root.string() + "'",
                scratch.path() / "extract.log"),
            0);
  fs::create_directories(scratch.path() / "home");
  fs::create_directories(scratch.path() / "run");
  const std::map<std::string, std::string> environment = {
      {"HOME", (scratch.path() / "home").string()},
      {"XDG_DATA_HOME", (scratch.path() / "data").string()},
      {"XDG_RUNTIME_DIR", (scratch.path() / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  {
    Child program((root / "usr/bin/velkor-orvane").string(), {}, environment);
    ASSERT_TRUE(program.started());
    const fs::path staging = scratch.path() / "data/com.velkor.orvane/spatial/temporary";
    ASSERT_TRUE(vk::testing::wait_until([&] { return fs::is_directory(staging); }));
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.exit_status(), 0);
    EXPECT_EQ(program.err().rest(), "");
  }
  Child invoke(
      std::string(VK_BIN_DIR) + "/vk-invoke",
      {"--memory-credentials", "--resource-dir", (root / "usr/lib/velkor-orvane").string()},
      environment);
  ASSERT_EQ(invoke.out().next(), vk::testing::kSetupEngineScriptLine);
  ASSERT_TRUE(invoke.write(R"({"id":1,"cmd":"host_arch"})"
                           "\n"));
  auto line = invoke.out().next();
  while (line && *line == vk::testing::kLaunchEngineScriptLine) line = invoke.out().next();
  EXPECT_EQ(line, R"({"id":1,"ok":"x86_64"})");
  invoke.close_stdin();
  EXPECT_EQ(invoke.exit_status(), 0);
}

}  // namespace
