// The migration commands as a script drives them through vk-invoke, which
// reads each call's text once: a record refuses a key given twice, while a
// free value inside it keeps the later entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/compare.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "spatial/migration/migration_session_fixture.hpp"
#include "spatial/revision_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// Declared outside the namespaces so that it names the C library's variable. posix_spawn takes the
// environment as an argument, and passing this one gives the child the test's own.
extern char** environ;

namespace vk::migration::testing {
namespace {

// Runs vk-invoke serially over `lines` on a fresh application-data folder,
// credentials in memory; its answer lines (the scripts it printed for the
// main window are left out).
std::string run_vk_invoke(const std::string& lines) {
  vk::testing::TempDir dir;
  vk::testing::write_file(dir / "in.txt", lines);
  // Standard error goes to a file of its own, so it cannot mix with the answers and can be quoted
  // when the run fails.
  const std::string command =
      "'" + std::string(VK_BIN_DIR) + "/vk-invoke' --serial --memory-credentials --app-data '" +
      (dir / "app").string() + "' < '" + (dir / "in.txt").string() + "' > '" +
      (dir / "out.txt").string() + "' 2> '" + (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
  // After a failure the caller still gets whatever was printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << vk::testing::read_file(dir / "err.txt");
  const std::string out = vk::testing::read_file(dir / "out.txt");
  std::string answers;
  for (std::size_t at = 0; at < out.size();) {
    // Gives the position just past the line's newline, or the end of the text when the last line
    // has none. For "ab\ncd" the ends are 3 and then 5. The loop condition keeps the text from
    // being empty here, so size() - 1 does not wrap round.
    const std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    const std::string_view line(out.data() + at, end - at);
    // Only the script lines are dropped. Any other unexpected line stays in the result and breaks
    // the caller's exact comparison. Each line keeps its newline.
    if (!line.starts_with(R"({"eval":)")) answers.append(line);
    at = end;
  }
  return answers;
}

TEST(VkInvokeMigration, ARecordRefusesARepeatedKeyAndASnapshotKeepsTheLaterEntry) {
  const GeneratedSnapshot snapshot = generate_snapshot(scenario_of({"vk-vastu-property"}));
  ASSERT_EQ(snapshot.present, 1);
  const std::string inventory = snapshot.inventory_checksum;
  // The snapshot's text with its "kind" given first with another value: the
  // later, true entry is the one read.
  const std::string snapshot_text =
      R"({"kind":"NOT_A_SNAPSHOT",)" + compact_text(snapshot.snapshot).substr(1);
  // Members without the enclosing braces, and without "runId", so that each call can place that
  // key once or at both ends.
  const std::string begin_fields = R"("ownerId":"owner-1","inventoryChecksum":")" + inventory +
                                   R"(","sourceCount":1,"createdAt":"2024-05-01T10:00:00Z")";
  // "snapshot" is left out for the same reason. The checksum is that of the snapshot without the
  // false "kind" in front, so the store succeeds only if the later "kind" counts.
  const std::string store_fields =
      R"("backupId":"backup-1","ownerId":"owner-1","runId":"run-1","inventoryChecksum":")" +
      inventory + R"(","snapshotChecksum":")" + snapshot.checksum +
      R"(","createdAt":"2024-05-01T11:00:00Z")";
  // The calls are joined as text because a JSON object in memory cannot hold a key twice. Calls 2
  // and 4 repeat a key of the record and must be refused; calls 3 and 5 give it once and must
  // pass. In call 5 the repeated "kind" lies inside the snapshot, where it is allowed.
  const std::string out = run_vk_invoke(
      R"({"id":1,"cmd":"spatial_project_unlock"})"
      "\n"
      R"({"id":2,"cmd":"spatial_migration_begin","args":{"input":{"runId":"run-0",)" +
      begin_fields + R"(,"runId":"run-1"}}})" +
      "\n"
      R"({"id":3,"cmd":"spatial_migration_begin","args":{"input":{"runId":"run-1",)" +
      begin_fields + "}}}\n" +
      R"({"id":4,"cmd":"spatial_migration_backup_store","args":{"input":{)" + store_fields +
      R"(,"snapshot":)" + snapshot_text + R"(,"snapshot":)" + snapshot_text + "}}}\n" +
      R"({"id":5,"cmd":"spatial_migration_backup_store","args":{"input":{)" + store_fields +
      R"(,"snapshot":)" + snapshot_text + "}}}\n");

  // Only what the snapshot determines is set here. The other fields keep RunView's defaults, which
  // must agree with the ids, owner and times written into the calls above.
  RunView run;
  run.inventory_checksum = inventory;
  run.source_count = 1;
  // Storing the backup moves the stage on and takes the backup's createdAt as the run's updatedAt;
  // the rest of the run stays as it began.
  RunView stored = run;
  stored.stage = "BACKUP_COMPLETE";
  stored.updated_at = "2024-05-01T11:00:00Z";
  EXPECT_EQ(out, R"({"id":1,"ok":{"state":"UNLOCKED"}})"
                 "\n"
                 R"({"id":2,"error":"invalid args `input` for command `spatial_migration_begin`: )"
                 R"(duplicate field `runId`"})"
                 "\n"
                 R"({"id":3,"ok":)" +
                     run.json() +
                     "}\n"
                     R"({"id":4,"error":"invalid args `input` for command )"
                     R"(`spatial_migration_backup_store`: duplicate field `snapshot`"})"
                     "\n"
                     R"({"id":5,"ok":)" +
                     stored.json() + "}\n");
}

// One vk-invoke process driven a call at a time: each line is written, then
// its answer read, so a later call can carry what an earlier one answered.
class InvokeProcess {
 public:
  // SIGPIPE is ignored for the whole test process: writing to a child that has died then returns
  // an error to ask() instead of ending the test program. If setup fails, pid_ stays or becomes
  // -1, and finish() returns at once.
  explicit InvokeProcess(const std::filesystem::path& app_data) {
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets only the copies
    // made by dup2 below. Had it inherited the writing end of its own input, closing that end in
    // finish() would never give it an end of input.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // A file needs nobody to read it while the child runs, whereas a full pipe would block the
    // child. The failure messages quote it.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{std::string(VK_BIN_DIR) + "/vk-invoke", "--serial",
                                  "--memory-credentials", "--app-data", app_data.string()};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The full path is needed because posix_spawn does not search PATH. It returns the error
    // number itself, zero meaning success.
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The child's two ends are closed on this side as well. While this process held the writing
    // end of the output, reading from it would never come to an end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_ = input[1];
    from_ = output[0];
    // A failed spawn leaves pid_ unspecified, so it is put back to -1 to keep finish() from
    // waiting for some other process.
    if (spawned != 0) {
      ADD_FAILURE() << "vk-invoke could not be started";
      pid_ = -1;
    }
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;
  // Every test thus checks for a clean exit without asking. finish() gives -1 once the process has
  // been waited for, so a test that called it directly would fail here.
  ~InvokeProcess() { EXPECT_EQ(finish(), 0) << vk::testing::read_file(errors_); }

  // Writes `call` as one line and returns its answer ({"id", "ok"} or
  // {"id", "error"}); null when the process ended or gave no answer within
  // a bound only a hang exceeds.
  nlohmann::json ask(const nlohmann::json& call) {
    // dump() escapes line breaks inside values, so the newline added here is the only one and ends
    // the call.
    std::string line = call.dump() + "\n";
    // A pipe may take only part of a long call, such as one carrying a snapshot, so writing goes
    // on from where it stopped. An interrupted write is tried again.
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "vk-invoke took no input: " << vk::testing::read_file(errors_);
        return nullptr;
      }
      at += static_cast<std::size_t>(n);
    }
    while (true) {
      std::string answer;
      if (!next_line(answer)) return nullptr;
      // Scripts, events and window operations are not answers.
      if (answer.starts_with(R"({"id":)")) return nlohmann::json::parse(answer);
    }
  }

  // Ends the input, reads what is left and waits for the exit status.
  int finish() {
    // No process was started, or it has already been waited for.
    if (pid_ < 0) return -1;
    // Closing the input is what asks the process to end, so it has to come before reading to the
    // end of its output.
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    std::string rest;
    // The output is drained before the wait: a child blocked on a full pipe would never reach its
    // exit.
    while (next_line(rest)) {
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    int status = 0;
    const vk::testing::HangGuard guard("vk-invoke, its input closed");
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A death by signal is reported as a shell does it, for example 137 for signal 9, so it never
    // looks like a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Takes the next line, without its newline, from what has been read so far, and reads more only
  // when no full line is left. One read may bring several lines: with "a\nb" buffered, "a" is
  // returned and "b" waits for the rest of its line.
  bool next_line(std::string& line) {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      pollfd ready{from_, POLLIN, 0};
      // Ten minutes for each wait, started afresh whenever bytes arrive or a signal interrupts.
      const int polled = ::poll(&ready, 1, 600'000);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        ADD_FAILURE() << "no answer from vk-invoke";
        return false;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of output or a read error. Text left without a newline is not returned as a line.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Must stay before errors_, whose initialiser uses it; members are initialised in the order
  // declared, and both are ready before the constructor's body opens the error file.
  vk::testing::TempDir dir_;
  std::string errors_ = (dir_ / "stderr.txt").string();
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// A failed answer is recorded and gives null, so the test can go on. A command may also succeed
// with null, as for a hidden project; only the recorded failure tells the two apart.
nlohmann::json ok_of(const nlohmann::json& answer) {
  EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << answer.dump();
  return answer.is_object() && answer.contains("ok") ? answer.at("ok") : nlohmann::json();
}

// The run as vk-invoke should answer it at `stage`, taken from the session's own ids and checksum.
// `with_project` is false for the stages before the project exists.
nlohmann::json run_of(const json::Value& session, std::string_view stage,
                      std::string_view updated_at, bool with_project = true) {
  RunView run;
  run.id = session.at("runId").get<std::string>();
  run.owner_id = session.at("ownerId").get<std::string>();
  if (with_project) run.project_id = session.at("projectId").get<std::string>();
  run.inventory_checksum = session.at("inventoryChecksum").get<std::string>();
  run.source_count = session.at("sourceCount").get<std::int64_t>();
  run.stage = std::string(stage);
  // Sessions begin at 10:00 on their day, so the start follows from any later time of that day:
  // "2024-05-02T12:00:00Z" gives "2024-05-02T10:00:00Z".
  run.created_at = std::string(updated_at.substr(0, 10)) + "T10:00:00Z";
  run.updated_at = std::string(updated_at);
  return nlohmann::json::parse(run.json());
}

// Asks every call of the session from the one after `after` (from the first
// when empty) up to and including `last`, checking each answer against what
// the session says it stores.
void walk(InvokeProcess& invoke, const json::Value& session, std::string_view after,
          std::string_view last) {
  bool asking = after.empty();
  const std::string day = session.at("calls")[0]
                              .at("args")
                              .at("input")
                              .at("createdAt")
                              .get<std::string>()
                              .substr(0, 10);
  // The first calls happen at fixed hours of the session's day: begin at 10, backup at 11, project
  // at 12. Later stages carry their own times.
  const auto at = [&](const char* hour) { return day + "T" + hour + ":00:00Z"; };
  for (const json::Value& call : session.at("calls")) {
    const std::string id = call.at("id").get<std::string>();
    if (!asking) {
      // The call named by `after` is itself skipped and only switches asking on for the next one,
      // so consecutive walks can share a boundary without sending a call twice.
      asking = id == after;
      continue;
    }
    SCOPED_TRACE(id);
    const nlohmann::json ok = ok_of(invoke.ask(call));
    // Some calls hold their fields directly in "args", without an "input" around them.
    const json::Value& input =
        call.at("args").contains("input") ? call.at("args").at("input") : call.at("args");
    // The id's prefix picks the check. A call whose id matches no branch still has to succeed,
    // which ok_of has checked by now.
    if (id == "begin") {
      nlohmann::json run = run_of(session, "INVENTORIED", at("10"), false);
      EXPECT_EQ(ok, run);
    } else if (id == "backup") {
      EXPECT_EQ(ok, run_of(session, "BACKUP_COMPLETE", at("11"), false));
    } else if (id == "project") {
      EXPECT_EQ(ok.at("run"), run_of(session, "PROJECT_CREATED", at("12")));
      EXPECT_EQ(ok.at("project").at("id"), session.at("projectId"));
    } else if (id == "revision") {
      // The revision must be newly stored, not recognised as a repeat of an earlier one.
      EXPECT_EQ(ok.at("replayed"), false);
      EXPECT_EQ(ok.at("revision").at("revisionId"), session.at("revisionId"));
    } else if (id.starts_with("put:")) {
      EXPECT_EQ(ok.at("artifactId"), input.at("artifactId"));
      EXPECT_TRUE(json::json_values_equal(ok.at("payload"), input.at("payload")));
    } else if (id.starts_with("record:")) {
      EXPECT_EQ(ok.at("sourceKey"), input.at("sourceKey"));
      // A recorded item starts as PENDING; the "transition:" calls move it on from there.
      EXPECT_EQ(ok.at("status"), "PENDING");
    } else if (id.starts_with("transition:")) {
      EXPECT_EQ(ok.at("id"), input.at("itemId"));
      EXPECT_EQ(ok.at("status"), input.at("nextStatus"));
      EXPECT_EQ(ok.at("destination"), input.at("destination"));
      EXPECT_EQ(ok.at("warnings"), input.at("warnings"));
      EXPECT_EQ(ok.at("updatedAt"), input.at("updatedAt"));
    } else if (id.starts_with("stage:")) {
      EXPECT_EQ(ok, run_of(session, input.at("next").get<std::string>(),
                           input.at("updatedAt").get<std::string>()));
    }
    // Tested after the checks, so the last call is asked and verified too.
    if (id == last) return;
  }
  // Reached when `last` is misspelt or comes before the starting point, or when `after` is
  // unknown, so a wrong name cannot pass as a short walk.
  ADD_FAILURE() << "the session has no call " << last;
}

// A session whose ids and day all derive from `n`, so that several can live in one repository
// without clashing. `n` must be a single digit: it completes the last UUID group to twelve
// characters and the day to two, "2" giving "2024-05-02". `until` names the stage at which the
// session stops.
json::Value other_session(const std::string& n, json::Value scenario, std::string_view until) {
  json::Value request{{"scenario", std::move(scenario)},
                      {"runId", "run-" + n},
                      {"backupId", "backup-" + n},
                      {"projectId", "project-" + n},
                      {"revisionId", "01890a5d-ac96-7001-8000-00000000000" + n},
                      {"commandId", "01890a5d-ac96-7002-8000-00000000000" + n},
                      {"artifactPrefix", "run-" + n + "-"},
                      {"day", "2024-05-0" + n},
                      {"until", until}};
  return generate_session(request);
}

nlohmann::json command(std::string_view id, std::string_view cmd, nlohmann::json args) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// A rollback has to name the run's own backup and the checksum of the inventory it began with, so
// both are taken from the session.
nlohmann::json rollback_call(std::string_view id, const json::Value& session,
                             std::string_view updated_at) {
  nlohmann::json input = nlohmann::json::object();
  input["ownerId"] = session.at("ownerId");
  input["runId"] = session.at("runId");
  input["recoveryReference"] = session.at("backupId");
  input["restoredInventoryChecksum"] = session.at("inventoryChecksum");
  input["updatedAt"] = updated_at;
  return command(id, "spatial_migration_rollback", {{"input", std::move(input)}});
}

TEST(VkInvokeMigration, AWholeRunTravelsTheRoadAndOthersRollBackWhereTheyMay) {
  const json::Value& road = road_session();
  const json::Value second = other_session(
      "2", revision_scenario(base_floor_plan_text(), {"vk-vastu-plan"}), "BACKUP_COMPLETE");
  const json::Value third = other_session(
      "3", revision_scenario(base_floor_plan_text(), {"vk-vastu-plan-compare"}), "LEGACY_HIDDEN");
  ASSERT_TRUE(road.is_object() && second.is_object() && third.is_object());
  // Pins the size of the fixture: with no artifacts, the reading loop further down would pass
  // without checking anything.
  ASSERT_EQ(road.at("sourceCount"), 10);
  ASSERT_EQ(road.at("artifacts").size(), 6U);

  // Declared before the process so that it is destroyed after it: by then the process has ended.
  // All three runs share this one folder and process.
  vk::testing::TempDir dir;
  InvokeProcess invoke(dir / "app");
  EXPECT_EQ(
      ok_of(invoke.ask(command("unlock", "spatial_project_unlock", nlohmann::json::object()))),
      nlohmann::json({{"state", "UNLOCKED"}}));
  const std::string project_id = road.at("projectId").get<std::string>();
  const auto project_get = [&](std::string_view id) {
    return ok_of(invoke.ask(
        command(id, "spatial_project_get", {{"ownerId", kOwner}, {"projectId", project_id}})));
  };

  // The road is walked in three parts to look at the project in between. It must read as null
  // until the run reaches LEGACY_HIDDEN, even though it was created long before.
  walk(invoke, road, "", "project");
  EXPECT_EQ(project_get("hidden at PROJECT_CREATED"), nullptr);
  walk(invoke, road, "project", "stage:VERIFIED");
  EXPECT_EQ(project_get("hidden at VERIFIED"), nullptr);
  walk(invoke, road, "stage:VERIFIED", "stage:LEGACY_HIDDEN");
  EXPECT_EQ(project_get("visible at LEGACY_HIDDEN").value("id", ""), project_id);
  // The artifacts written by the "put:" calls are read back through the ordinary command, now that
  // the project is visible.
  for (const json::Value& artifact : road.at("artifacts")) {
    SCOPED_TRACE(artifact.at("artifactId").get<std::string>());
    const nlohmann::json read = ok_of(
        invoke.ask(command("artifact get", "spatial_artifact_get",
                           {{"ownerId", kOwner}, {"artifactId", artifact.at("artifactId")}})));
    ASSERT_TRUE(read.is_object());
    EXPECT_TRUE(json::json_values_equal(read.at("payload").at("value"),
                                        artifact.at("payload").at("value")));
  }
  // A repeat of the last advance reads the artifacts as visible ones now.
  EXPECT_EQ(ok_of(invoke.ask(session_call(road, "stage:LEGACY_HIDDEN"))),
            run_of(road, "LEGACY_HIDDEN", "2024-05-01T18:00:00Z"));

  // A rollback leaves the stage where it was and records the outcome beside it, in "resolution"
  // and "rollbackReference".
  nlohmann::json rolled = run_of(road, "LEGACY_HIDDEN", "2024-05-01T19:00:00Z");
  rolled["resolution"] = "ROLLED_BACK";
  rolled["rollbackReference"] = road.at("backupId");
  EXPECT_EQ(ok_of(invoke.ask(rollback_call("rollback", road, "2024-05-01T19:00:00Z"))), rolled);
  // The same call again, with the same updatedAt, must answer the same run instead of a conflict.
  EXPECT_EQ(ok_of(invoke.ask(rollback_call("rollback again", road, "2024-05-01T19:00:00Z"))),
            rolled);
  EXPECT_EQ(project_get("hidden for good"), nullptr);

  // A second run, of another inventory, rolls back at BACKUP_COMPLETE.
  walk(invoke, second, "", "backup");
  // No project is expected, since this walk ended at the backup.
  nlohmann::json second_rolled = run_of(second, "BACKUP_COMPLETE", "2024-05-02T12:00:00Z", false);
  second_rolled["resolution"] = "ROLLED_BACK";
  second_rolled["rollbackReference"] = second.at("backupId");
  EXPECT_EQ(ok_of(invoke.ask(rollback_call("second rollback", second, "2024-05-02T12:00:00Z"))),
            second_rolled);

  // A third is refused at VERIFIED, and at LEGACY_HIDDEN once the user has
  // appended a revision of their own.
  const nlohmann::json conflict = {{"code", "CONFLICT"},
                                   {"message", "spatial repository conflict"}};
  walk(invoke, third, "", "stage:VERIFIED");
  EXPECT_EQ(invoke.ask(rollback_call("third at VERIFIED", third, "2024-05-03T19:00:00Z"))
                .value("error", nlohmann::json()),
            conflict);
  // Going on from the same point also shows that the refused rollback left the run usable.
  walk(invoke, third, "stage:VERIFIED", "stage:LEGACY_HIDDEN");
  // The user's revision builds on the migrated one: it is number 2, and its parent id and hash are
  // those of the revision the migration stored. The snapshot is carried over unchanged, as the new
  // revision alone is what matters to the rollback.
  const json::Value& migrated = session_call(third, "revision").at("args").at("input");
  spatial::testing::RevisionSpec spec;
  spec.owner = std::string(kOwner);
  spec.project = third.at("projectId").get<std::string>();
  spec.revision_id = spatial::testing::revision_uuid(77);
  spec.number = 2;
  spec.parent_id = migrated.at("revision").at("revisionId").get<std::string>();
  spec.parent_hash = migrated.at("revision").at("contentHash").get<std::string>();
  spec.snapshot = migrated.at("revision").at("snapshot");
  spec.created_at = "2024-05-03T20:00:00Z";
  spec.commands = {spatial::testing::command(77)};
  const nlohmann::json appended =
      ok_of(invoke.ask(command("user revision", "spatial_revision_append",
                               {{"ownerId", kOwner},
                                {"projectId", spec.project},
                                {"input", spatial::testing::build_revision(spec).input}})));
  // The default is true so that an answer without the field fails as well.
  EXPECT_EQ(appended.value("replayed", true), false) << appended.dump();
  // The road rolled back from this same stage; here the appended revision makes the difference.
  EXPECT_EQ(invoke.ask(rollback_call("third after user work", third, "2024-05-03T21:00:00Z"))
                .value("error", nlohmann::json()),
            conflict);

  // The first run's recovery file gives back the snapshot its backup holds.
  const std::string passphrase = "correct horse battery staple";
  // Asked after the road was rolled back, so this also shows that the backup outlives the
  // rollback.
  const nlohmann::json envelope = ok_of(invoke.ask(
      command("export", "spatial_migration_recovery_export",
              {{"ownerId", kOwner}, {"runId", road.at("runId")}, {"passphrase", passphrase}})));
  // The import states which owner, run, backup and inventory it expects, all taken from the road
  // and not from the envelope.
  const nlohmann::json imported =
      ok_of(invoke.ask(command("import", "spatial_migration_recovery_import",
                               {{"passphrase", passphrase},
                                {"envelope", envelope},
                                {"expectedOwnerId", kOwner},
                                {"expectedRunId", road.at("runId")},
                                {"expectedBackupId", road.at("backupId")},
                                {"expectedInventoryChecksum", road.at("inventoryChecksum")}})));
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(imported.at("backupId"), road.at("backupId"));
  EXPECT_TRUE(json::json_values_equal(imported.at("snapshot"), road.at("snapshot")));
}

}  // namespace
}  // namespace vk::migration::testing
