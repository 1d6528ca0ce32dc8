// vk-bench: runs every operation beside its floor in one process and prints
// one table of their ratios against the goals, then the peak memory of the
// large single operations, each measured in a process of its own.
//
//   vk-bench [google-benchmark flags]   the whole run and the table
//   vk-bench --memory=NAME              one memory probe (put, put-integers, append,
//                                       append-floor)
//   vk-bench --no_memory [flags]        the run and the table, without the probes
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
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

void print_ratios(const std::vector<Comparison>& rows, const Collector& collected) {
  std::cout << "\n| operation | floor | operation time | floor time | ratio | goal | met |\n"
            << "|---|---|---|---|---|---|---|\n";
  for (const Comparison& row : rows) {
    const double operation = collected.median(row.operation_benchmark) / row.per_item;
    const double floor = collected.median(row.floor_benchmark) / row.per_item;
    std::string ratio = "-";
    std::string met = "not run";
    if (row.report_only) {
      std::cout << "| " << row.label << " | " << row.floor_label << " | " << duration(operation)
                << " | " << duration(floor) << " | - | - | report only |\n";
      continue;
    }
    if (operation > 0 && floor > 0) {
      const double value = row.rate ? floor / operation : operation / floor;
      ratio = format("%.2f", value);
      met = (row.rate ? value >= row.goal : value <= row.goal) ? "yes" : "NO";
    }
    if (row.information) met = operation > 0 && floor > 0 ? "information" : "not run";
    const std::string goal =
        row.information ? "-" : (row.rate ? "≥ " : "≤ ") + format("%.2f", row.goal);
    const auto shown = [&row](double seconds) {
      if (!row.rate || seconds <= 0) return duration(seconds);
      return format("%.0f/s", 1 / seconds);
    };
    std::cout << "| " << row.label << " | " << row.floor_label << " | " << shown(operation) << " | "
              << shown(floor) << " | " << ratio << " | " << goal << " | " << met << " |\n";
  }
  for (const Comparison& row : rows) {
    if (!row.goal_note.empty()) std::cout << "\n" << row.label << ": " << row.goal_note << '\n';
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
  bool memory_probes = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no_memory") {
      memory_probes = false;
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

  // Repetitions interleaved at random, so that a slow spell of the machine
  // falls on operations and floors alike; the table takes medians.
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!has_flag(args, "--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!has_flag(args, "--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  // Colours only on a terminal.
  Collector collected(::isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&collected);
  for (const auto& teardown : registry.teardowns) teardown();
  benchmark::Shutdown();

  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  std::cout << "\nvk-bench " << date << ", " << ::sysconf(_SC_NPROCESSORS_ONLN)
            << " cores; medians of the repetitions\n";
  print_ratios(registry.rows, collected);
  if (memory_probes) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    print_memory(self.c_str());
    print_flood(self.c_str());
    print_exit(self.c_str());
  }
  return 0;
}
