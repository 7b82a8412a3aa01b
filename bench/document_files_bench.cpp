// The atomic save against its floor, and the decoding of a large byte array from JSON text.
//
// `write_artifact_atomic` stages the bytes in a temporary sibling, syncs them, moves the file over
// the destination and syncs the directory. The floor is a bare write, fsync and rename of the same
// bytes in the same directory; the program ends with the ratio of the two for 1 MiB and 16 MiB,
// which is the figure worth watching. Documents reach the save as JSON arrays of numbers, so the
// decoding of a 50 MiB array is measured too, as throughput of the JSON text.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/artifact_save.h"
#include "webview/args.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory on the temporary file system's disk, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "document-files-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~Scratch() { fs::remove_all(dir_); }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(42);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_WriteArtifactAtomic(benchmark::State& state) {
  Scratch scratch;
  const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
  const std::string path = (scratch.dir() / "document.bin").string();
  for (auto _ : state) {
    auto saved = artifact_save::write_atomic(path, bytes, std::nullopt);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteArtifactAtomic)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  Scratch scratch;
  const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
  const std::string path = (scratch.dir() / "document.bin").string();
  const std::string temp = (scratch.dir() / ".tmpbare00").string();
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareWriteFsyncRename)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecodeByteArray50MiB(benchmark::State& state) {
  const auto bytes = random_bytes(50u << 20);
  std::string text = "[";
  text.reserve(bytes.size() * 4 + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text.push_back(',');
    text += std::to_string(bytes[i]);
  }
  text.push_back(']');
  for (auto _ : state) {
    auto decoded = wv::parse_byte_array(text);
    if (!decoded || decoded->size() != bytes.size()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeByteArray50MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  for (const std::string size : {"1048576", "16777216"}) {
    ratios.push_back({"write_artifact_atomic / bare write+fsync+rename, " + size + " bytes",
                      "BM_WriteArtifactAtomic/" + size, "BM_BareWriteFsyncRename/" + size});
  }
  return bench::run_with_ratios(argc, argv, std::move(ratios));
}
