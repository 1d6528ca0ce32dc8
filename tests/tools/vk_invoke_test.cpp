// Drives the vk-invoke executable as a child process, as a script would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_scripts.hpp"
#include "support/exit_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using vk::testing::exit_lines;
using vk::testing::read_file;
using vk::testing::TempDir;
using vk::testing::write_file;

// What the main window is told before any answer: the setup hook's own
// engine-base script, then the first launch's base for generation 1.
const std::string kInitialScript =
    vk::testing::kSetupEngineScriptLine + "\n" + vk::testing::kLaunchEngineScriptLine + "\n";

// The result of one finished child run. Tests compare `out` when only the answers matter, and
// `raw` when the engine-base lines at the start are part of what is checked.
struct Run {
  // Exit code of the command, or -1 when the status from std::system is not a normal exit, so a
  // run ended that way cannot pass for status 0.
  int status;
  // Standard output after the two engine-base script lines, when they came first.
  std::string out;
  std::string err;
  // Standard output as written.
  std::string raw;
};

// Without an engine installed, the supervisor restarts the engine every two
// cycles (about ten seconds), and each launch tells the main window again that
// no engine answers: lines a long run may show anywhere after the first two.
std::string without_restart_scripts(std::string out) {
  // The newline is part of the pattern, so erasing a match removes the whole line and leaves no
  // blank one behind.
  const std::string line = vk::testing::kLaunchEngineScriptLine + "\n";
  // The search resumes at the same offset, not past it, because the erase has pulled the following
  // text back to `at`. Two copies in a row are therefore both removed.
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at)) {
    out.erase(at, line.size());
  }
  return out;
}

// Strips the expected opening so that tests can compare answers alone. Output that does not begin
// with exactly these two lines comes back whole, restart lines included, so a wrong opening shows
// up in the caller's comparison instead of being hidden.
std::string after_initial_script(const std::string& out) {
  // rfind with position 0 can only match at the very start, which makes this a prefix test.
  if (out.rfind(kInitialScript, 0) != 0) return out;
  return without_restart_scripts(out.substr(kInitialScript.size()));
}

// `environment` is a prefix of shell assignments for the child ("HOME=... ").
// Credentials stay in memory: these runs must never reach a real keyring.
Run run_vk_invoke(const TempDir& dir, const std::string& options, const std::string& input,
                  const std::string& environment = "") {
  // Input comes from a file, so the child meets the end of its input after the last line and the
  // run can end without the test closing anything.
  write_file(dir / "in.txt", input);
  // The shell parses this string. The paths added here are in single quotes, but `environment` and
  // `options` go in bare: callers quote their own paths, and a non-empty `environment` must end in
  // a space to stay apart from the program name.
  const std::string command = environment + "'" + VK_BIN_DIR + "/vk-invoke' --memory-credentials " +
                              options + " < '" + (dir / "in.txt").string() + "' > '" +
                              (dir / "out.txt").string() + "' 2> '" + (dir / "err.txt").string() +
                              "'";
  // Blocks until the child is done, so both output files are complete when they are read below.
  // The redirections truncate them, which lets one test run several commands in the same folder.
  const int raw = std::system(command.c_str());
  const std::string out = read_file(dir / "out.txt");
  // The initializers follow the order of the fields: status, out, err, raw.
  return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, after_initial_script(out),
             read_file(dir / "err.txt"), out};
}

// The only successful run that is compared through `raw`, so it pins down the two opening lines as
// well as the answer. The input holds a single call, so the order of answers is fixed even without
// --serial.
TEST(VkInvoke, AnswersStatusOnAFreshApplicationDataFolder) {
  TempDir dir;
  auto run = run_vk_invoke(dir, "--app-data '" + (dir / "app").string() + "'",
                           R"({"id":1,"cmd":"spatial_repository_status","window":"main"})"
                           "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.raw, kInitialScript + "{\"id\":1,\"ok\":{\"state\":\"LOCKED\"}}\n");
}

// The same command is sent from two windows: "main" gets the full idle state, "call-1" a plain
// string error. The comparison is on text, so the order of the keys in the answer counts too.
TEST(VkInvoke, AnswersTheIdleWhatsAppStatusToTheMainWindowOnly) {
  TempDir dir;
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'",
                           R"({"id":1,"cmd":"whatsapp_status","window":"main"})"
                           "\n"
                           R"({"id":2,"cmd":"whatsapp_status","window":"call-1"})"
                           "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"id":1,"ok":{"supported":true,"bridgeGeneration":0,"lastEventSequence":0,)"
            R"("processState":"stopped","connectorState":"disconnected","handshakeComplete":false,)"
            R"("hasLocalSession":false,"lastErrorCode":null,"currentQr":null}})"
            "\n"
            R"({"id":2,"error":"VK-WA-LOCAL-PROTOCOL"})"
            "\n");
}

// The three calls differ in their window: left out, "call-1" and null. All get the same answer,
// although spatial_repository_status refuses a null window in the next test.
TEST(VkInvoke, EngineBaseAnswersEveryCallerBeforeAnyEngine) {
  TempDir dir;
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'",
                           R"({"id":1,"cmd":"engine_base"})"
                           "\n"
                           R"({"id":2,"cmd":"engine_base","window":"call-1"})"
                           "\n"
                           R"({"id":3,"cmd":"engine_base","window":null})"
                           "\n");
  EXPECT_EQ(run.status, 0);
  const std::string answer = R"({"base":"in-process","port":0})";
  EXPECT_EQ(run.out, R"({"id":1,"ok":)" + answer + "}\n" + R"({"id":2,"ok":)" + answer + "}\n" +
                         R"({"id":3,"ok":)" + answer + "}\n");
}

TEST(VkInvoke, SerialAnswersInInputOrderAndBadLinesDoNotStopIt) {
  TempDir dir;
  const std::string input =
      R"({"id":{"z":1,"a":[1.50]},"cmd":"spatial_repository_status","window":"call-1"})"
      "\n"
      "not json\n"
      R"({"id":"x","cmd":"spatial_repository_status","window":null})"
      "\n"
      R"({"id":3,"cmd":"Spatial_repository_status"})"
      "\n"
      R"({"id":4,"cmd":"spatial_repository_status","window":"main","args":[]})"
      "\n"
      R"({"cmd":"spatial_repository_status"})"
      "\n"
      R"({"id":-0,"cmd":"spatial_repository_status","origin":"https://evil.example/"})"
      "\n"
      R"({"id" : 1E2 ,"cmd":"spatial_repository_status"})"
      "\n"
      R"({"\u0069d":18446744073709551616,"cmd":"spatial_repository_status"})";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  // The backslashes are literal in this raw string, matching the JSON escapes in the output. This
  // answer is expected twice: for the text that is not JSON and for the call whose "args" is an
  // array. The second had id 4, yet its answer carries null.
  const std::string bad =
      R"({"id":null,"error":"invocation must be a JSON object with a string \"cmd\", an optional )"
      R"(object \"args\", an optional string or null \"window\" and an optional string )"
      R"(\"origin\", or {\"close\": label}"})"
      "\n";
  // Expected for calls that leave out the window, which get the state just as "main" does. The
  // call from "call-1" gets a LOCKED error object instead.
  const std::string locked = R"({"state":"LOCKED"})";
  EXPECT_EQ(
      run.out,
      R"({"id":{"z":1,"a":[1.50]},"error":{"code":"LOCKED","message":"spatial repository is locked"}})"
      "\n" +
          bad +
          R"({"id":"x","error":"current webview is not a WebviewWindow"})"
          "\n"
          R"({"id":3,"error":"Command Spatial_repository_status not found"})"
          "\n" +
          bad + R"({"id":null,"ok":)" + locked + "}\n" +
          R"({"id":-0,"error":"Command spatial_repository_status not allowed by ACL"})" + "\n" +
          R"({"id":1E2,"ok":)" + locked + "}\n" + R"({"id":18446744073709551616,"ok":)" + locked +
          "}\n");
}

// Two kinds of refusal are told apart here. "not allowed by ACL" means the call was stopped by the
// table, while the LOCKED error for id 2 shows that the "settings" window got past it and the
// command itself refused. Id 3 is the same call with a foreign origin and is stopped by the table.
// Ids 4 and 5 differ only in "main" and "Main", so labels are case-sensitive.
TEST(VkInvoke, TheApplicationsAccessTableDecidesEveryCall) {
  TempDir dir;
  const std::string input =
      R"({"id":1,"cmd":"plugin:roomplan|start_room_scan","args":{"propertyType":"home"},)"
      R"("window":"main"})"
      "\n"
      R"({"id":2,"cmd":"spatial_repository_status","window":"settings"})"
      "\n"
      R"({"id":3,"cmd":"spatial_repository_status","window":"settings",)"
      R"("origin":"https://evil.example/"})"
      "\n"
      R"({"id":4,"cmd":"plugin:app|name","window":"main"})"
      "\n"
      R"({"id":5,"cmd":"plugin:app|name","window":"Main"})"
      "\n"
      R"({"id":6,"cmd":"plugin:window|close","window":"main"})"
      "\n";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"id":1,"error":"Command plugin:roomplan|start_room_scan not allowed by ACL"})"
            "\n"
            R"({"id":2,"error":{"code":"LOCKED","message":"spatial repository is locked"}})"
            "\n"
            R"({"id":3,"error":"Command spatial_repository_status not allowed by ACL"})"
            "\n"
            R"({"id":4,"ok":"Velkor Orvane"})"
            "\n"
            R"({"id":5,"error":"Command plugin:app|name not allowed by ACL"})"
            "\n"
            R"({"id":6,"error":"Command plugin:window|close not allowed by ACL"})"
            "\n");
}

// Ids 4 and 5 send the same print command: "call-1" is stopped by the table, while "main" gets
// through and fails at the headless back end. Id 8 uses the label "calls-1", one letter away from
// the "call-1" that is allowed to ask in id 3, so a loose label match would show here. In id 2,
// joining "a" and "../b" gives "b" because ".." cancels "a".
TEST(VkInvoke, TheFrameworksQueryGroupsAnswerUnderTheAccessTable) {
  TempDir dir;
  const std::string input =
      R"({"id":1,"cmd":"plugin:window|title","window":"main"})"
      "\n"
      R"({"id":2,"cmd":"plugin:path|join","args":{"paths":["a","../b"]},"window":"main"})"
      "\n"
      R"({"id":3,"cmd":"plugin:window|is_maximized","args":{"label":"main"},"window":"call-1"})"
      "\n"
      R"({"id":4,"cmd":"plugin:webview|print","window":"call-1"})"
      "\n"
      R"({"id":5,"cmd":"plugin:webview|print","window":"main"})"
      "\n"
      R"({"id":6,"cmd":"plugin:app|register_listener","args":{"event":"vk://exit"},)"
      R"("window":"main"})"
      "\n"
      R"({"id":7,"cmd":"plugin:webview|get_all_webviews","window":"call-1"})"
      "\n"
      R"({"id":8,"cmd":"plugin:window|inner_size","window":"calls-1"})"
      "\n";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"id":1,"ok":"Velkor Orvane"})"
                     "\n"
                     R"({"id":2,"ok":"b"})"
                     "\n"
                     R"({"id":3,"ok":false})"
                     "\n"
                     R"({"id":4,"error":"Command plugin:webview|print not allowed by ACL"})"
                     "\n"
                     R"({"id":5,"error":"no printer is available on the headless back end"})"
                     "\n"
                     R"({"id":6,"ok":1})"
                     "\n"
                     R"({"id":7,"ok":[{"label":"main","windowLabel":"main"}]})"
                     "\n"
                     R"({"id":8,"error":"Command plugin:window|inner_size not allowed by ACL"})"
                     "\n");
}

TEST(VkInvoke, ClosingTheMainWindowEndsTheRunAfterItsAnswers) {
  TempDir dir;
  // No --app-data: the application-data folder comes from $HOME.
  const std::string home = "HOME='" + dir.path().string() + "' XDG_DATA_HOME= XDG_RUNTIME_DIR='" +
                           dir.path().string() + "' ";
  // No --serial here, so the close may overtake the first call. The second call follows the close,
  // and its answer is deliberately left unchecked.
  auto run = run_vk_invoke(dir, "",
                           R"({"id":1,"cmd":"spatial_repository_status"})"
                           "\n"
                           R"({"close":"main"})"
                           "\n"
                           R"({"id":2,"cmd":"spatial_repository_status"})"
                           "\n",
                           home);
  EXPECT_EQ(run.status, 0) << run.err;
  // The two calls run concurrently, so their answers may come in either order; what counts is
  // that the answer already asked for is written before the run ends: its state, or LOCKED when
  // the exit came before it began (it then never begins).
  const bool answered = run.out.find(R"({"id":1,"ok":{"state":"LOCKED"}})"
                                     "\n") != std::string::npos ||
                        run.out.find(R"({"id":1,"error":{"code":"LOCKED",)") != std::string::npos;
  EXPECT_TRUE(answered) << run.out;
  // With XDG_DATA_HOME empty, the folder must be found under $HOME/.local/share, so this shows
  // that the fallback was really taken.
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".local/share/com.velkor.orvane/spatial"));
}

// Each way a page ends the run is said on standard error, once, in one line.
TEST(VkInvoke, EveryEndOfTheRunSaysWhyInOneLine) {
  // `input` is one line without its newline, which is added when the case is run. `status` is the
  // expected exit code and `line` the whole expected message.
  struct Case {
    std::string input;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {R"({"close":"main"})", 0,
       R"(Velkor Orvane is exiting (status 0): the last window ("main") was closed)"},
      {R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", 3,
       R"(Velkor Orvane is exiting (status 3): plugin:process|exit from window "main")"},
      {R"({"id":1,"cmd":"plugin:process|restart"})", 0,
       R"(Velkor Orvane is restarting: plugin:process|restart from window "main")"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so nothing stored by one run reaches the next.
    TempDir dir;
    const auto run =
        run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", c.input + "\n");
    EXPECT_EQ(run.status, c.status) << c.input << "\n" << run.err;
    // Comparing with a one-element vector checks the count as well as the text: no line, or a
    // second one, fails the case.
    EXPECT_EQ(exit_lines(run.err), std::vector<std::string>{c.line}) << c.input << "\n" << run.err;
  }
}

TEST(VkInvoke, ALineOverTheSizeCapIsSkippedAndTheNextIsRead) {
  TempDir dir;
  std::string input = R"({"id":1,"cmd":"x","args":{"big":")";
  // 65 * 1024 * 1024 is 68157440, the limit quoted in the expected error. The filler alone reaches
  // it, and the JSON around it takes the line over.
  input.append(65 * 1024 * 1024, 'a');
  input.append("\"}}\n");
  input.append(R"({"id":2,"cmd":"spatial_repository_status"})"
               "\n");
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  // The long line is answered with a null id although it starts with id 1, and the call after its
  // newline is answered as usual.
  EXPECT_EQ(run.out, R"({"id":null,"error":"invocation line is longer than 68157440 bytes"})"
                     "\n"
                     R"({"id":2,"ok":{"state":"LOCKED"}})"
                     "\n");
}

TEST(VkInvoke, LinesNestedBeyondTheReadersLimitAreBadLines) {
  TempDir dir;
  // Builds `depth` arrays inside one another, so nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The invocation object is the first level.
  const std::string input =
      R"({"id":)" + nested(127) + R"(,"cmd":"spatial_repository_status","window":"main"})" + "\n" +
      R"({"id":2,"cmd":"spatial_repository_status","window":"main","x":)" + nested(128) + "}\n";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  // The first line has 1 + 127 = 128 levels and must be accepted, with its deep id echoed
  // unchanged. The second has 1 + 128 = 129 and must be refused, which places the limit exactly at
  // 128. Only the first 300 characters are printed on failure, to keep the message short.
  EXPECT_EQ(run.out.find(R"({"id":)" + nested(127) + R"(,"ok":{"state":"LOCKED"}})" + "\n"), 0U)
      << run.out.substr(0, 300);
  EXPECT_NE(run.out.find(R"({"id":null,"error":"invocation must be)"), std::string::npos);
  // The refused line is answered under a null id, so its own id must not appear.
  EXPECT_EQ(run.out.find(R"({"id":2)"), std::string::npos);
}

// A NUL byte ends nothing: what follows it is part of the line, and a line
// with anything after its invocation is a bad line.
TEST(VkInvoke, ALineWithANulByteIsABadLine) {
  TempDir dir;
  using namespace std::string_literals;
  // The `s` suffix matters: it builds a std::string with the literal's full length, whereas a
  // plain literal would be cut at the NUL when converted. The escape \0 ends at the "g", which is
  // not an octal digit, so it stands for one zero byte.
  const std::string input =
      "{\"id\":1,\"cmd\":\"spatial_repository_status\",\"window\":\"main\"}\0garbage\n"s
      "{\"id\":2,\"cmd\":\"spatial_repository_status\",\"window\":\"main\"}\n"s;
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  // The first answer must be the error, and no answer may carry id 1, which would mean that the
  // text before the NUL had been run as a call.
  EXPECT_EQ(run.out.find(R"({"id":null,"error":"invocation must be)"), 0U) << run.out;
  EXPECT_EQ(run.out.find(R"({"id":1)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"({"id":2,"ok":{"state":"LOCKED"}})"), std::string::npos) << run.out;
}

TEST(VkInvoke, SetupFailureIsFatalWithTheHooksMessage) {
  TempDir dir;
  // A plain file at the path given as --app-data keeps setup from creating its folder there.
  write_file(dir / "app", "a file where the folder belongs");
  auto failed = run_vk_invoke(dir, "--app-data '" + (dir / "app").string() + "'", "");
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("Failed to setup app: error encountered during setup hook: spatial "
                            "repository initialization failed"),
            std::string::npos)
      << failed.err;
  // Checked on `raw` because `out` would have the engine-base lines removed. A failed setup must
  // print nothing at all, not even those.
  EXPECT_EQ(failed.raw, "");
  // With XDG_DATA_HOME empty and a HOME that is not an absolute path, there is nothing to derive
  // the folder from. The message differs from the one above, where a path was known but unusable.
  auto no_folder = run_vk_invoke(
      dir, "", "", "HOME=relative XDG_DATA_HOME= XDG_RUNTIME_DIR='" + dir.path().string() + "' ");
  EXPECT_NE(no_folder.status, 0);
  EXPECT_NE(no_folder.err.find("spatial repository app-data path unavailable"), std::string::npos)
      << no_folder.err;
  // An unknown option has its own exit code, 2, while the setup failures above are only required
  // to be non-zero.
  EXPECT_EQ(run_vk_invoke(dir, "--bogus", "").status, 2);
}

// With standard input still open, SIGTERM ends the run through the same close
// as the end of input, and the process exits 0.
TEST(VkInvoke, SigtermEndsTheRunLikeTheEndOfInput) {
  TempDir dir;
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited in[1], it
  // would hold its own standard input open. The copies that adddup2 makes on 0 and 1 do not carry
  // the flag, so those two survive the exec.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = std::string(VK_BIN_DIR) + "/vk-invoke";
  const std::string app = (dir / "app").string();
  // posix_spawn takes an array of non-const pointers, hence the casts. The pointers refer to
  // `program` and `app`, which must stay alive and unchanged until the spawn.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--memory-credentials"),
                  const_cast<char*>("--app-data"), const_cast<char*>(app.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so 0 is the success
  // value.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept out[1], a child that died early would not show
  // as end of file, and the loop below would sit out its whole timeout.
  close(in[0]);
  close(out[1]);
  const std::string line = R"({"id":1,"cmd":"spatial_repository_status"})"
                           "\n";
  ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The answer shows the run is up; the bound is for a hang only.
  std::string got;
  // A read may return part of a line, so the loop goes on until the answer has appeared and the
  // text ends in a newline. back() is reached only once "id" has been found, so `got` is not empty
  // there.
  while (got.find("\"id\"") == std::string::npos || got.back() != '\n') {
    pollfd p{out[0], POLLIN, 0};
    // The two minutes apply to each wait, not to the loop as a whole. A hang-up also wakes poll,
    // after which read returns 0 and the check on `n` ends the test.
    ASSERT_GT(poll(&p, 1, 120000), 0);
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, kInitialScript + R"({"id":1,"ok":{"state":"LOCKED"}})" + "\n");
  // in[1] is still open here, so the end of input cannot be what ends the run.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  {
    const vk::testing::HangGuard guard("vk-invoke after SIGTERM");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  // Closed only after the child has been reaped. Closing it earlier would give the child an end of
  // input, and the test could pass without the signal having done anything.
  close(in[1]);
  close(out[0]);
  // The exit code has a meaning only after a normal exit. A process killed by the signal's default
  // action would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
