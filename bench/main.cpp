// vk-bench: runs every operation beside its floor in one process and prints
// one table of their ratios against the goals, then the peak memory of the
// large single operations, each measured in a process of its own.
//
//   vk-bench [google-benchmark flags]   the whole run and the table
//   vk-bench --quick                    three rounds of shorter runs: a first look
//   vk-bench --repetitions=N            N rounds (default 5)
//   vk-bench --no_memory, --no_window   without the memory probes, the window rows
//   vk-bench --memory=NAME              one memory probe (put, put-integers, append,
//                                       append-floor, engine-oversized, engine-60mb,
//                                       flood, exit)
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "benches.hpp"
#include "harness.hpp"

namespace vk::bench {
namespace {

// Repetitions of every row in a full run.
constexpr int kRepetitions = 5;

// Keeps every repetition's time per iteration, by benchmark name, while the
// console shows the runs as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                     static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median time per iteration, or a negative number when it did not run.
  [[nodiscard]] double median(const std::string& name) const {
    auto found = seconds_.find(name);
    if (found == seconds_.end() || found->second.empty()) return -1;
    return median_of(found->second);
  }

  // The repetitions' times per iteration, in the order they ran.
  [[nodiscard]] std::vector<double> times(const std::string& name) const {
    auto found = seconds_.find(name);
    return found == seconds_.end() ? std::vector<double>() : found->second;
  }

  static double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string duration(double seconds) {
  if (seconds < 0) return "not run";
  if (seconds >= 1) return format("%.2f s", seconds);
  if (seconds >= 1e-3) return format("%.2f ms", seconds * 1e3);
  if (seconds >= 1e-6) return format("%.1f µs", seconds * 1e6);
  return format("%.1f ns", seconds * 1e9);
}

// One printed row: the medians of both sides as shown, and the ratio of each
// repetition, paired in the order they ran.
struct RowResult {
  std::string label;
  std::string floor_label;
  std::string operation_shown;
  std::string floor_shown;
  std::vector<double> ratios;
  double goal = 1.0;
  bool rate = false;
  bool information = false;
  bool report_only = false;
};

void print_table_head() {
  std::cout << "\n| operation | floor | operation time | floor time | median ratio | spread | goal "
               "| met |\n|---|---|---|---|---|---|---|---|\n";
}

void print_row(const RowResult& row) {
  if (row.report_only) {
    std::cout << "| " << row.label << " | " << row.floor_label << " | " << row.operation_shown
              << " | " << row.floor_shown << " | - | - | - | report only |\n";
    return;
  }
  std::string ratio = "-";
  std::string spread = "-";
  std::string met = "not run";
  if (!row.ratios.empty()) {
    const double median = Collector::median_of(row.ratios);
    const auto [low, high] = std::minmax_element(row.ratios.begin(), row.ratios.end());
    ratio = format("%.2f", median);
    spread = format("%.2f", *low) + "–" + format("%.2f", *high);
    met = (row.rate ? median >= row.goal : median <= row.goal) ? "yes" : "NO";
    if (row.information) met = "information";
  }
  const std::string goal =
      row.information ? "-" : (row.rate ? "≥ " : "≤ ") + format("%.2f", row.goal);
  std::cout << "| " << row.label << " | " << row.floor_label << " | " << row.operation_shown
            << " | " << row.floor_shown << " | " << ratio << " | " << spread << " | " << goal
            << " | " << met << " |\n";
}

RowResult result_of(const Comparison& row, const Collector& collected) {
  RowResult out;
  out.label = row.label;
  out.floor_label = row.floor_label;
  out.goal = row.goal;
  out.rate = row.rate;
  out.information = row.information;
  out.report_only = row.report_only;
  const double operation = collected.median(row.operation_benchmark) / row.per_item;
  const double floor = collected.median(row.floor_benchmark) / row.per_item;
  const auto shown = [&row](double seconds) {
    if (!row.rate || seconds <= 0) return duration(seconds);
    return format("%.0f/s", 1 / seconds);
  };
  out.operation_shown = row.report_only ? duration(operation) : shown(operation);
  out.floor_shown = row.report_only ? duration(floor) : shown(floor);
  // Repetition k of the operation beside repetition k of its floor: both
  // ran in round k, close together, so neither side keeps the quiet spells.
  const std::vector<double> operations = collected.times(row.operation_benchmark);
  const std::vector<double> floors = collected.times(row.floor_benchmark);
  for (std::size_t k = 0; k < std::min(operations.size(), floors.size()); ++k) {
    if (operations[k] <= 0 || floors[k] <= 0) continue;
    out.ratios.push_back(row.rate ? floors[k] / operations[k] : operations[k] / floors[k]);
  }
  return out;
}

void print_notes(const std::vector<Comparison>& rows, const Collector& collected) {
  for (const Comparison& row : rows) {
    if (row.goal_note.empty() || collected.median(row.operation_benchmark) < 0) continue;
    std::cout << "\n" << row.label << ": " << row.goal_note << '\n';
  }
}

struct MemoryProbe {
  const char* name;
  const char* label;
  double goal;
};

void print_memory(const char* self) {
  constexpr MemoryProbe kProbes[] = {
      {"put", "artifact put of 16 MiB: one long text", 3.0},
      {"put-integers", "artifact put of 16 MiB: 8.4 million small integers", 3.0},
      {"append", "spatial_revision_append of the snapshot grown by rooms to the 2 MiB cap", 4.0},
      // Information: SQLite's own share of the append, its text already built.
      {"append-floor",
       "bare insert of the same rows into the same schema, the snapshot's text already built", 0.0},
      // Below the cap and 1 MiB: (64 + 1) / 64.
      {"engine-oversized",
       "engine answer sent chunked, 1 MiB past the 64 MiB cap (refused; payload: the cap)",
       65.0 / 64.0},
      {"engine-60mb", "engine answer of 60 MB sent chunked (no declared length)", 2.0},
  };
  std::cout << "\n| operation | payload | peak RSS growth | multiple of payload | goal | met |\n"
            << "|---|---|---|---|---|---|\n";
  for (const MemoryProbe& probe : kProbes) {
    const std::string command = std::string(self) + " --memory=" + probe.name;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::size_t growth = 0;
    std::size_t payload = 0;
    const bool read = pipe != nullptr &&
                      std::fscanf(pipe, "peak_rss_growth %zu payload %zu", &growth, &payload) == 2;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    const bool information = probe.goal == 0.0;
    const std::string goal = information ? "-" : format("≤ %g×", probe.goal);
    if (!read || status != 0 || payload == 0) {
      std::cout << "| " << probe.label << " | - | - | - | " << goal << " | not run |\n";
      continue;
    }
    const double multiple = static_cast<double>(growth) / static_cast<double>(payload);
    const char* met = information ? "information" : (multiple <= probe.goal ? "yes" : "NO");
    std::cout << "| " << probe.label << " | " << format("%.2f MiB", payload / 1048576.0) << " | "
              << format("%.1f MiB", growth / 1048576.0) << " | " << format("%.3f×", multiple)
              << " | " << goal << " | " << met << " |\n";
  }
}

// The flood with a slow page, in a process of its own: its RSS growth and
// the p99 latency of two calls a page makes meanwhile.
void print_flood(const char* self) {
  const std::string command = std::string(self) + " --memory=flood";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::size_t growth = 0;
  unsigned long long status_p99 = 0;
  unsigned long long arch_p99 = 0;
  std::size_t events = 0;
  double seconds = 0;
  std::size_t calls = 0;
  unsigned long long status_p50 = 0;
  const bool read =
      pipe != nullptr &&
      std::fscanf(pipe,
                  "flood_rss_growth %zu status_p99_ns %llu arch_p99_ns %llu events "
                  "%zu seconds %lf calls %zu status_p50_ns %llu",
                  &growth, &status_p99, &arch_p99, &events, &seconds, &calls, &status_p50) == 7;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::cout << "\n| 1,000,000 connector events, page slower than the connector | measured | goal "
               "| met |\n|---|---|---|---|\n";
  if (!read || status != 0) {
    std::cout << "| flood | not run | - | - |\n";
    return;
  }
  const auto row = [](const char* what, const std::string& measured, const char* goal, bool met) {
    std::cout << "| " << what << " | " << measured << " | " << goal << " | " << (met ? "yes" : "NO")
              << " |\n";
  };
  row("RSS growth during the flood", format("%.1f MB", growth / 1e6), "≤ 64 MB",
      growth <= 64'000'000);
  row("whatsapp_status p99 (a call queued as a page queues it)",
      format("%.2f ms", status_p99 / 1e6), "≤ 50 ms", status_p99 <= 50'000'000);
  row("host_arch p99", format("%.2f ms", arch_p99 / 1e6), "≤ 50 ms", arch_p99 <= 50'000'000);
  std::cout << "\n(" << events << " events delivered in " << format("%.1f", seconds) << " s; "
            << calls << " calls; whatsapp_status p50 " << format("%.2f ms", status_p50 / 1e6)
            << ")\n";
}

// The exit probe, in a process of its own: close to end of process.
void print_exit(const char* self) {
  const std::string command = std::string(self) + " --memory=exit";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::cout << "\n| exit of vk-invoke, \"main\" closed during | median | min | max | goal | met "
               "|\n|---|---|---|---|---|---|\n";
  for (const char* what : {"a sign-in's wait", "a credential call that never returns"}) {
    char name[32] = {};
    double median = 0;
    double low = 0;
    double high = 0;
    if (pipe == nullptr || std::fscanf(pipe, " exit_%31s median_ms %lf min_ms %lf max_ms %lf", name,
                                       &median, &low, &high) != 4) {
      std::cout << "| " << what << " | not run | - | - | ≤ 2 s | - |\n";
      continue;
    }
    std::cout << "| " << what << " | " << format("%.0f ms", median) << " | "
              << format("%.0f ms", low) << " | " << format("%.0f ms", high) << " | ≤ 2 s | "
              << (high <= 2000 ? "yes" : "NO") << " |\n";
  }
  if (pipe != nullptr) (void)::pclose(pipe);
}

// The real window's rows, from vk-window-startup run on a display of its own
// (it prints one line per repetition: "startup <app s> <bare s> rss <app
// bytes> <bare bytes>"). Where no display can be had, no rows and a note.
std::vector<RowResult> window_results(const std::string& self, int repetitions, std::string& note) {
  const std::filesystem::path program =
      std::filesystem::path(self).parent_path() / "vk-window-startup";
  if (!std::filesystem::exists(program)) {
    note = "The window rows were skipped: this build has no WebKitGTK window (no " +
           program.string() + ").";
    return {};
  }
  const std::string command = std::string(VK_SOURCE_DIR) + "/tests/support/xvfb_session " +
                              program.string() + " " + std::to_string(repetitions) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    note = "The window rows were skipped: the display could not be started.";
    return {};
  }
  RowResult startup;
  startup.label = "start-up of the program to the first paint of the placeholder page (Xvfb)";
  startup.floor_label =
      "a bare WebKitGTK program loading the same page from the same scheme, same window";
  startup.goal = 1.10;
  RowResult memory;
  memory.label = "resident memory of the program and its web processes, the page loaded (Xvfb)";
  memory.floor_label = "the same bare WebKitGTK program, the same page loaded";
  memory.goal = 1.15;
  std::vector<double> app_seconds;
  std::vector<double> bare_seconds;
  std::vector<double> app_bytes;
  std::vector<double> bare_bytes;
  std::string others;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    double app_s = 0;
    double bare_s = 0;
    double app_rss = 0;
    double bare_rss = 0;
    if (std::sscanf(line, "startup %lf %lf rss %lf %lf", &app_s, &bare_s, &app_rss, &bare_rss) ==
            4 &&
        app_s > 0 && bare_s > 0 && app_rss > 0 && bare_rss > 0) {
      app_seconds.push_back(app_s);
      bare_seconds.push_back(bare_s);
      app_bytes.push_back(app_rss);
      bare_bytes.push_back(bare_rss);
      startup.ratios.push_back(app_s / bare_s);
      memory.ratios.push_back(app_rss / bare_rss);
    } else {
      others += line;
    }
  }
  const int status = ::pclose(pipe);
  if (app_seconds.empty()) {
    if (others.find("Xvfb did not start") != std::string::npos) {
      note = "The window rows were skipped: Xvfb could not start here.";
    } else {
      note = "The window rows were skipped: vk-window-startup measured nothing (status " +
             std::to_string(status) + "): " + others;
    }
    return {};
  }
  startup.operation_shown = duration(Collector::median_of(app_seconds));
  startup.floor_shown = duration(Collector::median_of(bare_seconds));
  memory.operation_shown = format("%.1f MiB", Collector::median_of(app_bytes) / 1048576.0);
  memory.floor_shown = format("%.1f MiB", Collector::median_of(bare_bytes) / 1048576.0);
  if (status != 0)
    note = "vk-window-startup ended with status " + std::to_string(status) + ": " + others;
  return {startup, memory};
}

bool has_flag(const std::vector<char*>& args, const char* prefix) {
  return std::any_of(args.begin(), args.end(), [prefix](const char* arg) {
    return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
  });
}

}  // namespace
}  // namespace vk::bench

int main(int argc, char** argv) {
  using namespace vk::bench;
  constexpr std::string_view kMemoryFlag = "--memory=";
  const auto started = std::chrono::steady_clock::now();
  bool memory_probes = true;
  bool window_rows = true;
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no_memory") {
      memory_probes = false;
      continue;
    }
    if (arg == "--no_window") {
      window_rows = false;
      continue;
    }
    if (arg == "--quick") {
      quick = true;
      continue;
    }
    args.push_back(argv[i]);
    if (arg.substr(0, kMemoryFlag.size()) != kMemoryFlag) continue;
    const std::string_view probe = arg.substr(kMemoryFlag.size());
    if (probe == "put") return run_put_memory_probe(false) ? 0 : 2;
    if (probe == "put-integers") return run_put_memory_probe(true) ? 0 : 2;
    if (probe == "append") return run_append_memory_probe() ? 0 : 2;
    if (probe == "append-floor") return run_append_floor_memory_probe() ? 0 : 2;
    if (probe == "engine-oversized") return run_engine_answer_memory_probe(true) ? 0 : 2;
    if (probe == "engine-60mb") return run_engine_answer_memory_probe(false) ? 0 : 2;
    if (probe == "flood") return run_flood_probe() ? 0 : 2;
    if (probe == "exit") return run_exit_probe() ? 0 : 2;
    std::cerr << "unknown memory probe " << probe << '\n';
    return 2;
  }

  Registry registry;
  register_json_benchmarks(registry);
  register_store_benchmarks(registry);
  register_append_benchmarks(registry);
  register_asset_benchmarks(registry);
  register_whatsapp_benchmarks(registry);
  register_migration_benchmarks(registry);
  register_lock_benchmarks(registry);
  register_engine_benchmarks(registry);

  // The repetitions run in rounds: every selected benchmark once per round,
  // in the order registered, so an operation and its floor run minutes
  // apart at most and a slow spell of the machine falls on both; a row's
  // verdict is the median of its rounds' ratios. --quick: three rounds of
  // shorter runs.
  int rounds = quick ? 3 : kRepetitions;
  for (auto arg = args.begin(); arg != args.end();) {
    constexpr std::string_view kRepetitionsFlag = "--repetitions=";
    const std::string_view text = *arg;
    if (text.substr(0, kRepetitionsFlag.size()) != kRepetitionsFlag) {
      ++arg;
      continue;
    }
    rounds = std::max(1, std::atoi(std::string(text.substr(kRepetitionsFlag.size())).c_str()));
    arg = args.erase(arg);
  }
  if (has_flag(args, "--benchmark_repetitions")) {
    std::cerr << "vk-bench: give --repetitions=N (rounds), not --benchmark_repetitions\n";
    return 2;
  }
  std::string one = "--benchmark_repetitions=1";
  std::string min_time = "--benchmark_min_time=0.2";
  args.push_back(one.data());
  // A run filtered to some rows has the window rows only when the filter
  // names them ("window").
  const bool filtered = has_flag(args, "--benchmark_filter");
  const bool window_named = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::strncmp(arg, "--benchmark_filter", 18) == 0 &&
           std::strstr(arg, "window") != nullptr;
  });
  if (quick && !has_flag(args, "--benchmark_min_time")) args.push_back(min_time.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  // Colours only on a terminal.
  Collector collected(::isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  for (int round = 0; round < rounds; ++round) {
    std::cout << "\nround " << round + 1 << " of " << rounds << std::endl;
    benchmark::RunSpecifiedBenchmarks(&collected);
  }
  for (const auto& teardown : registry.teardowns) teardown();
  benchmark::Shutdown();

  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<RowResult> window;
  std::string window_note;
  if (window_rows && (!filtered || window_named))
    window = window_results(self, rounds, window_note);

  // The cores the run may use: a run pinned with taskset counts as the
  // machine it stands in for.
  cpu_set_t usable;
  const long cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0
                         ? CPU_COUNT(&usable)
                         : ::sysconf(_SC_NPROCESSORS_ONLN);
  std::cout << "\nvk-bench " << date << ", " << cores << " cores"
            << ", " << rounds << " repetitions"
            << (quick ? " (--quick: a first look, not a verdict)" : "")
            << "; each verdict is the median of the repetitions' ratios, the spread their lowest "
               "and highest\n";
  print_table_head();
  // Rows left out by a filter are left out of the table too.
  for (const Comparison& row : registry.rows) {
    if (collected.median(row.operation_benchmark) < 0 && collected.median(row.floor_benchmark) < 0)
      continue;
    print_row(result_of(row, collected));
  }
  for (const RowResult& row : window) print_row(row);
  if (!window_note.empty()) std::cout << "\n" << window_note << '\n';
  print_notes(registry.rows, collected);
  if (memory_probes) {
    print_memory(self.c_str());
    print_flood(self.c_str());
    print_exit(self.c_str());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << "\n(the whole run took " << format("%.1f", took.count() / 60) << " min)\n";
  return 0;
}
