#pragma once
// Runs the registered benchmarks with the usual console output, then prints one line per ratio:
// the real time per iteration of one benchmark over another's, measured in the same run so that
// both see the same machine. Ratios that matter are measured paired (`Paired`): their two sides
// alternate round by round instead of running in two blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Ratio {
  std::string label;        // printed before the ratio
  std::string numerator;    // benchmark name prefix
  std::string denominator;  // benchmark name prefix
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      const auto top = find(ratio.numerator);
      const auto bottom = find(ratio.denominator);
      if (top && bottom && *bottom > 0)
        std::printf("%s: %.2f\n", ratio.label.c_str(), *top / *bottom);
    }
  }

 private:
  std::optional<double> find(const std::string& prefix) const {
    for (const auto& [name, time] : seconds_) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return std::nullopt;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> seconds_;
};

// A ratio whose two sides take turns within one run: round by round the subject and its floor
// each run once, the one going first alternating, so that a machine growing busier or quieter
// during the run weighs on both alike. The medians of the rounds and their ratio are printed.
struct Paired {
  std::string label;
  std::function<void()> subject;
  std::function<void()> floor;
  int rounds = 15;
  // Optional: the amount of work one repetition does, printed per second beside the medians
  // (for instance the bytes of text a decoder reads).
  double units = 0;
  std::string unit_name = "B";
};

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline void run_paired(const std::vector<Paired>& pairs) {
  using Clock = std::chrono::steady_clock;
  auto time_once = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (const Paired& pair : pairs) {
    // One unmeasured round warms caches, lazily loaded code and the page.
    pair.floor();
    pair.subject();
    std::vector<double> subject;
    std::vector<double> floor;
    for (int round = 0; round < pair.rounds; ++round) {
      if (round % 2 == 0) {
        subject.push_back(time_once(pair.subject));
        floor.push_back(time_once(pair.floor));
      } else {
        floor.push_back(time_once(pair.floor));
        subject.push_back(time_once(pair.subject));
      }
    }
    const double s = median(subject);
    const double f = median(floor);
    std::printf(
        "%s: %.3f ms against the floor's %.3f ms, ratio %.2f (median of %d alternating "
        "rounds)",
        pair.label.c_str(), s * 1e3, f * 1e3, f > 0 ? s / f : 0.0, pair.rounds);
    if (pair.units > 0)
      std::printf("; %.0f M%s/s against %.0f M%s/s", pair.units / s / 1e6, pair.unit_name.c_str(),
                  pair.units / f / 1e6, pair.unit_name.c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The body of a benchmark program's main: the registered benchmarks (absolute figures), then the
// paired ratios. "--paired_only" skips the former.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios,
                           const std::vector<Paired>& pairs = {}) {
  bool paired_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--paired_only") {
      paired_only = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!paired_only) {
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  run_paired(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
