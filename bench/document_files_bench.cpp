// The atomic save against its floor, the decoding of a large byte array from JSON text, and the
// program's whole share of a save.
//
// `write_artifact_atomic` stages the bytes in a temporary sibling, syncs them, moves the file over
// the destination and syncs the directory. The floor is a bare write, fsync and rename of the same
// bytes in the same directory followed by the directory's sync; the program ends with the ratio of
// the two for 1 MiB and 16 MiB, their rounds alternating. Documents reach the save as JSON arrays
// of numbers inside the command's body, so the decoding of a 50 MiB array in such a body, fed in
// pieces as the save reads it and read whole, is paired with a plain pass over the same text
// compiled at -O2, and its throughput printed. Last, a 16 MiB save from its body (decode and
// write) is paired with a plain pass over the body plus the bare write.
// Run: build/bench/document_files_bench [--paired_only]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include "bare_save.h"
#include "plain_pass.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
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
  for (auto _ : state) bench::bare_save(scratch.dir().string(), bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareWriteFsyncRename)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The JSON text of a byte array, written the way the page's JSON.stringify writes it.
std::string byte_array_text(const std::vector<std::uint8_t>& bytes) {
  std::string text = "[";
  text.reserve(bytes.size() * 4 + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text.push_back(',');
    text += std::to_string(bytes[i]);
  }
  text.push_back(']');
  return text;
}

// The body of one `write_artifact_atomic` call carrying `bytes`.
std::string save_body(const std::vector<std::uint8_t>& bytes) {
  return R"({"path":"/tmp/document.bin","bytes":)" + byte_array_text(bytes) +
         R"(,"expectedFingerprint":null})";
}

// The command's own reading of its arguments: the body decoded, the bytes lent to the save.
void decode_save_body(const std::string& body, std::size_t expected_size) {
  auto args = wv::Args::from_json("write_artifact_atomic", body);
  auto bytes = args.get<std::span<const std::uint8_t>>("bytes");
  auto path = args.get<std::string>("path");
  if (!bytes || !path || bytes->size() != expected_size) std::abort();
  benchmark::DoNotOptimize(bytes->data());
}

// The body as the save reads it: in pieces of 64 KiB as they come out of WebKit's stream, each
// decoded as it arrives.
void decode_save_body_streamed(const std::string& body, std::size_t expected_size) {
  wv::ArgsStream stream("write_artifact_atomic", body.size());
  const std::string_view text(body);
  for (std::size_t at = 0; at < text.size(); at += 65536) stream.feed(text.substr(at, 65536));
  auto args = std::move(stream).finish();
  auto bytes = args.get<std::span<const std::uint8_t>>("bytes");
  auto path = args.get<std::string>("path");
  if (!bytes || !path || bytes->size() != expected_size) std::abort();
  benchmark::DoNotOptimize(bytes->data());
}

// The program's whole share of a save once WebKit hands the body over: the body decoded in pieces
// as it arrives, then the save.
void streamed_save(const std::string& dir, const std::string& body, std::size_t expected_size) {
  wv::ArgsStream stream("write_artifact_atomic", body.size());
  const std::string_view text(body);
  for (std::size_t at = 0; at < text.size(); at += 65536) stream.feed(text.substr(at, 65536));
  auto args = std::move(stream).finish();
  auto bytes = args.get<std::span<const std::uint8_t>>("bytes");
  if (!bytes || bytes->size() != expected_size ||
      !artifact_save::write_atomic(dir + "/document.bin", *bytes, std::nullopt))
    std::abort();
}

void plain_pass(const std::string& text) {
  benchmark::DoNotOptimize(bench::plain_pass(text));
}

void BM_DecodeSaveBody50MiB(benchmark::State& state) {
  const auto bytes = random_bytes(50u << 20);
  const std::string body = save_body(bytes);
  for (auto _ : state) decode_save_body(body, bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeSaveBody50MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Scratch scratch;
  const std::string dir = scratch.dir().string();
  std::vector<bench::Paired> pairs;
  // Held for the whole run so that the sides of each ratio share their inputs.
  static std::vector<std::vector<std::uint8_t>> documents;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20})
    documents.push_back(random_bytes(size));
  for (const auto& bytes : documents) {
    pairs.push_back({"write_artifact_atomic / bare write+fsync+rename+directory sync, " +
                         std::to_string(bytes.size()) + " bytes",
                     [&bytes, dir] {
                       if (!artifact_save::write_atomic(dir + "/document.bin", bytes, std::nullopt))
                         std::abort();
                     },
                     [&bytes, dir] { bench::bare_save(dir, bytes); }, 15});
  }
  static const auto large = random_bytes(50u << 20);
  static const std::string body = save_body(large);
  pairs.push_back(
      {"write_artifact_atomic body decode in 64 KiB pieces (50 MiB as JSON) / -O2 plain pass over "
       "the text",
       [] { decode_save_body_streamed(body, large.size()); }, [] { plain_pass(body); }, 9,
       static_cast<double>(body.size()), "B"});
  pairs.push_back(
      {"write_artifact_atomic body decode whole (50 MiB as JSON) / -O2 plain pass over the text",
       [] { decode_save_body(body, large.size()); }, [] { plain_pass(body); }, 9,
       static_cast<double>(body.size()), "B"});
  // The program's share of a save against the least any program pays for it: reading the body
  // once and writing the bytes.
  static const std::string body16 = save_body(documents[1]);
  pairs.push_back(
      {"16 MiB save once the body is handed over (decode in pieces + "
       "write_artifact_atomic) / -O2 plain pass over the body + bare "
       "write+fsync+rename+directory sync",
       [dir] { streamed_save(dir, body16, documents[1].size()); },
       [dir] {
         plain_pass(body16);
         bench::bare_save(dir, documents[1]);
       },
       9});
  // The same decode against the plain pass plus the filling of as much fresh memory as the bytes
  // take: on machines where a first write to a page is dear (virtual machines among them) that
  // part is no work of the decoder's, and this ratio shows what the decoder adds beyond it.
  pairs.push_back(
      {"write_artifact_atomic body decode in 64 KiB pieces (50 MiB as JSON) / -O2 plain pass "
       "plus 50 MiB of fresh memory filled",
       [] { decode_save_body_streamed(body, large.size()); },
       [] {
         plain_pass(body);
         std::vector<std::uint8_t> fresh(large.size());
         benchmark::DoNotOptimize(fresh.data());
       },
       9, static_cast<double>(body.size()), "B"});
  return bench::run_with_ratios(argc, argv, {}, pairs);
}
