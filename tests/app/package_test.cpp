// scripts/package on this build: the Debian package's contents and control
// fields, its minisign signature and manifest checked with a key pair the
// test makes (libsodium), then the package unpacked into a scratch folder and
// its program started headless from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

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
#include "support/exit_lines.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::Child;
using vk::testing::MinisignSigner;
using vk::testing::TempDir;

// A file that cannot be opened gives an empty string rather than an error, so a missing output
// shows up in the tests as text that was not found.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command line, its output into `output`; the exit status.
int run(const std::string& command, const fs::path& output) {
  // The redirection is appended last, with stderr sent after stdout into the same file, so error
  // text can be searched and printed by the assertions. The path is in single quotes and must hold
  // none itself.
  const int status = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
  // A shell ended by a signal gives -1, which matches neither the 0 nor the 1 the tests expect. A
  // command the shell cannot find gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A build folder as the script reads one: this build's cache with its update
// key replaced by `pubkey_setting`, and its programs.
fs::path make_build_folder(const fs::path& folder, const std::string& pubkey_setting) {
  // The folder has to exist before the stream below opens a file in it, since opening a stream
  // creates no folders.
  fs::create_directories(folder);
  std::istringstream cache(read_file(fs::path(VK_BINARY_DIR) / "CMakeCache.txt"));
  std::ofstream out(folder / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    // rfind with position 0 tests for a prefix. The colon ends the name, so a cache entry whose
    // name merely starts the same way is copied unchanged.
    if (line.rfind("VK_UPDATER_PUBKEY:", 0) == 0)
      line = "VK_UPDATER_PUBKEY:STRING=" + pubkey_setting;
    // getline drops the line break, so it is put back here.
    out << line << "\n";
  }
  // A link, not a copy: the programs stay those of this build and only the cache differs. It
  // throws if the link already exists, so each call needs a fresh folder.
  fs::create_directory_symlink(fs::path(VK_BINARY_DIR) / "bin", folder / "bin");
  return folder;
}

// The development key the build carries by default.
std::string development_pubkey() {
  // Takes the text between the first pair of double quotes after the set command, whose name must
  // be followed directly by a line break. With the opening quote at 10 and the closing one at 14,
  // it takes the 3 characters from 11.
  const std::string text = read_file(fs::path(VK_SOURCE_DIR) / "src/config/CMakeLists.txt");
  const std::size_t at = text.find('"', text.find("set(VK_UPDATER_PUBKEY\n"));
  return text.substr(at + 1, text.find('"', at + 1) - at - 1);
}

// `more` is appended as it stands, so it must begin with a space and quote its own values for the
// shell. The three folder and key paths are quoted here.
std::string package_command(const fs::path& key, const fs::path& build, const fs::path& out,
                            const std::string& more = "") {
  return std::string(VK_SOURCE_DIR) + "/scripts/package --no-build --key '" + key.string() +
         "' --build-dir '" + build.string() + "' --out '" + out.string() + "'" + more;
}

// One packaging run serves the whole suite, because its results are only read by the tests.
// Whatever a test unpacks or tries to package goes into a scratch folder of its own, while small
// tool listings are written beside the shared results under differing names.
class PackageTest : public ::testing::Test {
 protected:
  // The order matters: the paths of key, build and output all derive from `folder_`, and the build
  // folder needs the signer's public key, so that the script finds a key that matches the build it
  // packages.
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    signer_ = new MinisignSigner(MinisignSigner::random());
    // The unnamed stream is closed at the end of this statement, so the key is fully on disk
    // before its permissions change and the script reads it.
    std::ofstream(key()) << signer_->secret_key_file();
    // This replaces the whole mode, leaving the secret key readable and writable by its owner
    // alone (0600).
    fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
    // This build's programs, as a build configured with the test's key.
    make_build_folder(build(), signer_->public_key_setting());
    // The status is stored, not asserted, so that each test relying on the package can stop at its
    // own first line and print the script's log.
    status_ = run(package_command(key(), build(), out(),
                                  " --url https://downloads.example/p.deb --notes 'Fixes.'"),
                  folder_->path() / "package.log");
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete folder_;
  }

  static fs::path out() { return folder_->path() / "out"; }
  static fs::path key() { return folder_->path() / "update.key"; }
  static fs::path build() { return folder_->path() / "build"; }
  // Adjacent literals join at compile time: a VK_VERSION of "1.2.3" would give
  // velkor-orvane_1.2.3_amd64.deb. The script must arrive at the same name by itself.
  static fs::path package() { return out() / ("velkor-orvane_" VK_VERSION "_amd64.deb"); }
  static std::string log() { return read_file(folder_->path() / "package.log"); }

  // Pointers, so that the folder and the signer live from suite setup to teardown and not for the
  // whole process.
  static inline TempDir* folder_ = nullptr;
  static inline MinisignSigner* signer_ = nullptr;
  // Starts at -1 so that a setup that never reached the script is not taken for a success.
  static inline int status_ = -1;
};

TEST_F(PackageTest, HoldsTheInstalledLayoutDesktopEntryIconAndDependencies) {
  ASSERT_EQ(status_, 0) << log();
  ASSERT_TRUE(fs::is_regular_file(package())) << log();
  const fs::path listing = folder_->path() / "listing.txt";
  // Lists the archive in the style of tar: mode, owner, size, date, then the path, with "->" and
  // the target for a link.
  ASSERT_EQ(run("dpkg-deb -c '" + package().string() + "'", listing), 0);
  const std::string contents = read_file(listing);
  for (const std::string entry :
       {"./usr/lib/velkor-orvane/velkor-orvane", "./usr/lib/velkor-orvane/vk-job-keeper",
        "./usr/lib/velkor-orvane/vk-whatsapp-connector", "./usr/lib/velkor-orvane/resources/",
        "./usr/bin/velkor-orvane -> ../lib/velkor-orvane/velkor-orvane",
        "./usr/share/applications/com.velkor.orvane.desktop",
        "./usr/share/icons/hicolor/scalable/apps/velkor-orvane.svg",
        "./usr/share/doc/velkor-orvane/copyright", "./usr/share/doc/velkor-orvane/changelog.gz"}) {
    // EXPECT rather than ASSERT, so one run reports every missing entry. These are plain substring
    // searches over the whole listing.
    EXPECT_NE(contents.find(entry), std::string::npos) << entry << "\n" << contents;
  }
  // The size appears twice in the folder name: "16" looks for
  // .../hicolor/16x16/apps/velkor-orvane.png.
  for (const std::string size : {"16", "24", "32", "48", "64", "128", "256"}) {
    const std::string icon =
        "./usr/share/icons/hicolor/" + size + "x" + size + "/apps/velkor-orvane.png";
    EXPECT_NE(contents.find(icon), std::string::npos) << icon << "\n" << contents;
  }
  // The leading dash means a regular file. One such entry is enough: it shows that an executable
  // mode and root ownership are recorded in the archive, whoever built it.
  EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos) << contents;

  const fs::path fields = folder_->path() / "fields.txt";
  // With several fields named, dpkg-deb prints each as "Name: value" on a line of its own, which
  // the searches below rely on.
  ASSERT_EQ(
      run("dpkg-deb -f '" + package().string() + "' Package Version Architecture Depends", fields),
      0);
  const std::string control = read_file(fields);
  EXPECT_NE(control.find("Package: velkor-orvane\n"), std::string::npos) << control;
  // The closing line break makes the match exact at its end: a version of 1.2 is not found in
  // "Version: 1.2.3".
  EXPECT_NE(control.find("Version: " VK_VERSION "\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Architecture: amd64\n"), std::string::npos) << control;
  // Name fragments, not exact dependencies: "libcurl" also matches a package name that goes on
  // after it, such as libcurl4.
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
  // ASSERT, because the signature is dereferenced from here on.
  ASSERT_TRUE(signature) << signature.error();
  // Prehashed means that the signature covers a BLAKE2b hash of the package, not its raw bytes.
  EXPECT_EQ(signature->algorithm, MinisignAlgorithm::Prehashed);
  EXPECT_NE(signature->trusted_comment.find("file:" + package().filename().string()),
            std::string::npos);
  const auto verified = verify_minisign_file(key, *signature, package());
  EXPECT_TRUE(verified) << verified.error();
  // The counter-check: a fresh random key must fail on the same signature and package, or the
  // success above would prove nothing.
  const auto other = parse_minisign_public_key(MinisignSigner::random().public_key_file()).value();
  EXPECT_FALSE(verify_minisign_file(other, *signature, package()));

  const auto manifest = parse_update_manifest(read_file(out() / "latest.json"), kLinuxPlatform);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, VK_VERSION);
  EXPECT_EQ(manifest->notes, "Fixes.");
  EXPECT_EQ(manifest->url, "https://downloads.example/p.deb");
  // Written as the program reads it.
  const auto written = nlohmann::json::parse(read_file(out() / "latest.json"));
  // Reads the raw JSON as well, so the file's layout is checked apart from the program's own
  // parser. A missing level makes at() throw, which fails the test.
  EXPECT_EQ(written.at("platforms").at("linux-x86_64").at("url"), manifest->url);
  // The manifest carries the entire .minisig file in base64, comments included, not just its
  // signature line.
  EXPECT_EQ(manifest->signature, MinisignSigner::base64_of(signature_file));
}

// lintian, Debian's package checker, finds no error in it.
TEST_F(PackageTest, PassesLintianWithoutErrors) {
  ASSERT_EQ(status_, 0) << log();
  const fs::path report = folder_->path() / "lintian.txt";
  // lintian fails on an error (and the shell when it is missing).
  EXPECT_EQ(run("lintian --tag-display-limit 0 '" + package().string() + "'", report), 0)
      << read_file(report);
  // The line break put in front lets an error on the very first line match too. Searching for "E:
  // " alone would also hit text such as "NOTE: " in the middle of a line.
  EXPECT_EQ(("\n" + read_file(report)).find("\nE: "), std::string::npos) << read_file(report);
}

// Its programs carry Debian's hardening: relocations read-only and bound at
// start, the stack protector and fortified functions.
TEST_F(PackageTest, ItsProgramsAreHardened) {
  ASSERT_EQ(status_, 0) << log();
  TempDir scratch;
  ASSERT_EQ(run("dpkg-deb -x '" + package().string() + "' '" + scratch.path().string() + "'",
                scratch.path() / "extract.log"),
            0);
  // The three readelf views are saved separately, since each check belongs to one of them: the
  // dynamic section, the program headers and the dynamic symbols.
  for (const std::string program : {"velkor-orvane", "vk-job-keeper", "vk-whatsapp-connector"}) {
    SCOPED_TRACE(program);
    const fs::path file = scratch.path() / "usr/lib/velkor-orvane" / program;
    const fs::path dynamic = scratch.path() / (program + ".dynamic");
    const fs::path headers = scratch.path() / (program + ".headers");
    const fs::path symbols = scratch.path() / (program + ".symbols");
    ASSERT_EQ(run("readelf -d '" + file.string() + "'", dynamic), 0);
    ASSERT_EQ(run("readelf -lW '" + file.string() + "'", headers), 0);
    ASSERT_EQ(run("readelf --dyn-syms -W '" + file.string() + "'", symbols), 0);
    // BIND_NOW and the GNU_RELRO segment belong together: only when all symbols are bound at start
    // can the whole relocation table become read-only.
    EXPECT_NE(read_file(dynamic).find("BIND_NOW"), std::string::npos);
    EXPECT_NE(read_file(headers).find("GNU_RELRO"), std::string::npos);
    const std::string imported = read_file(symbols);
    EXPECT_NE(imported.find("__stack_chk_fail"), std::string::npos);
    // Fortified glibc functions end in _chk before the version, as in __memcpy_chk@GLIBC. The "@"
    // keeps __stack_chk_fail from counting as one.
    EXPECT_NE(imported.find("_chk@"), std::string::npos) << "no fortified function";
  }
}

// What no copy of the program would accept is refused before anything is
// made: a manifest URL its own URL rules refuse, and a key it does not trust
// (a build carrying the development key is named as such).
TEST_F(PackageTest, UnusableUrlsAndKeysAreRefusedBeforeAnythingIsMade) {
  TempDir scratch;
  // Every case below signs with the suite's key, so a build that trusts this other signer must
  // refuse it.
  const MinisignSigner other = MinisignSigner::random();
  const fs::path other_build =
      make_build_folder(scratch.path() / "other", other.public_key_setting());
  const fs::path development_build =
      make_build_folder(scratch.path() / "development", development_pubkey());
  // `more` is the raw tail of the command line. Each text in `said` must appear in the script's
  // output, in whatever order.
  struct Case {
    std::string name;
    fs::path build;
    std::string more;
    std::vector<std::string> said;
  };
  // The URL cases use the build that trusts the key, so that only the URL can be at fault. The key
  // cases pass no URL and change only the build.
  const std::vector<Case> cases = {
      {"http URL",
       build(),
       " --url http://downloads.example/p.deb",
       {"--url is refused: the package URL is not an https URL: http://downloads.example/p.deb"}},
      {"URL with credentials",
       build(),
       " --url https://user:pw@downloads.example/p.deb",
       {"--url is refused: the package URL carries credentials"}},
      // What a shell pattern would let through, the program's reader refuses.
      {"URL with a space in its host",
       build(),
       " --url 'https://downloads .example/p.deb'",
       {"--url is refused: the package URL is not a URL (invalid domain character): "
        "https://downloads .example/p.deb"}},
      {"URL with a port beyond 65535",
       build(),
       " --url https://downloads.example:99999/p.deb",
       {"--url is refused: the package URL is not a URL (invalid port number): "
        "https://downloads.example:99999/p.deb"}},
      // Text that every client reads as another URL, or as none it can reach.
      {"URL without a host, whose path would be read as one",
       build(),
       " --url https:///p.deb",
       {"--url is refused: it reads as https://p.deb/: https:///p.deb"}},
      {"URL with a leading space",
       build(),
       " --url ' https://downloads.example/p.deb'",
       {"--url is refused: it reads as https://downloads.example/p.deb:  https://"}},
      {"URL with port 0",
       build(),
       " --url https://dl.upd.test:0/p.deb",
       {"--url is refused: the package URL has port 0: https://dl.upd.test:0/p.deb"}},
      {"URL with an empty internationalized label",
       build(),
       " --url https://xn--/p.deb",
       {"--url is refused: the package URL has a host that is not a valid internationalized "
        "name: https://xn--/p.deb"}},
      {"another build's key",
       other_build,
       "",
       {"the key is not the one " + other_build.string() + " trusts (VK_UPDATER_PUBKEY)"}},
      {"the development key",
       development_build,
       "",
       {"warning: " + development_build.string() + " carries the development update key",
        "the key is not the one " + development_build.string() + " trusts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this path. That works because a refused run must not create it; one that did
    // would also fail the cases after it.
    const fs::path out_folder = scratch.path() / "out";
    const fs::path output = scratch.path() / "log";
    // Exactly 1 is expected, so a script that is missing (127) or killed (-1) does not pass for a
    // refusal.
    EXPECT_EQ(run(package_command(key(), c.build, out_folder, c.more), output), 1);
    const std::string said = read_file(output);
    for (const auto& line : c.said) EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(out_folder));
  }
}

TEST_F(PackageTest, AKeyThatIsNotAMinisignSecretKeyIsRefusedBeforeAnythingIsMade) {
  TempDir scratch;
  // A genuine minisign file of the wrong kind: the public half, offered where the secret key
  // belongs. The build itself matches the key, so only the file's format can be refused.
  std::ofstream(scratch.path() / "public.key") << signer_->public_key_file();
  EXPECT_EQ(run(package_command(scratch.path() / "public.key", build(), scratch.path() / "out"),
                scratch.path() / "log"),
            1);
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
  // The home and runtime folders are made here, but not the data folder: the program has to create
  // that one, and the wait below depends on it.
  fs::create_directories(scratch.path() / "home");
  fs::create_directories(scratch.path() / "run");
  // The bus address leads nowhere, which keeps the run away from the machine's own session bus.
  const std::map<std::string, std::string> environment = {
      {"HOME", (scratch.path() / "home").string()},
      {"XDG_DATA_HOME", (scratch.path() / "data").string()},
      {"XDG_RUNTIME_DIR", (scratch.path() / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  {
    // Started through the link in usr/bin. Its target is relative, so it resolves inside the
    // unpacked root and not to a copy installed on the machine. The enclosing block ends this run
    // before the next one starts on the same folders.
    Child program((root / "usr/bin/velkor-orvane").string(), {}, environment);
    ASSERT_TRUE(program.started());
    const fs::path staging = scratch.path() / "data/com.velkor.orvane/spatial/temporary";
    // The staging folder is the sign that setup got this far. A signal sent sooner could arrive
    // before the program is ready to handle it.
    ASSERT_TRUE(vk::testing::wait_until([&] { return fs::is_directory(staging); }));
    ASSERT_TRUE(program.signal(SIGTERM));
    // A status of 0 shows that the program caught the signal and ended by itself.
    EXPECT_EQ(program.exit_status(), 0);
    // Nothing but why it ended.
    EXPECT_EQ(program.err().rest(), vk::testing::signal_exit_line("SIGTERM") + "\n");
  }
  // vk-invoke comes from the build, not the package; what is tested here is the packaged resource
  // folder it is pointed at.
  Child invoke(
      std::string(VK_BIN_DIR) + "/vk-invoke",
      {"--memory-credentials", "--resource-dir", (root / "usr/lib/velkor-orvane").string()},
      environment);
  ASSERT_EQ(invoke.out().next(), vk::testing::kSetupEngineScriptLine);
  ASSERT_TRUE(invoke.write(R"({"id":1,"cmd":"host_arch"})"
                           "\n"));
  // The launch line may come any number of times before the answer, or not at all, so repeats are
  // skipped. If the output ends first, `line` is empty and the comparison below fails.
  auto line = invoke.out().next();
  while (line && *line == vk::testing::kLaunchEngineScriptLine) line = invoke.out().next();
  EXPECT_EQ(line, R"({"id":1,"ok":"x86_64"})");
  // The run ends when its input does, so this has to come before waiting for the exit status.
  invoke.close_stdin();
  EXPECT_EQ(invoke.exit_status(), 0);
}

}  // namespace
