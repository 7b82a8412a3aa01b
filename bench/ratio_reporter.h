#pragma once
// Runs the registered benchmarks with the usual console output, then prints one line per ratio:
// the real time per iteration of one benchmark over another's, measured in the same run so that
// both see the same machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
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

// The body of a benchmark program's main.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
