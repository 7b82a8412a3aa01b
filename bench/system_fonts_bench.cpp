// The installed-font catalogue against fontconfig, and a face cut out of a collection against a
// plain file read.
//
// A cold catalogue scans this machine's font roots and reads every face's names, "OS/2" and
// "head". `fc-scan` over the same files is the floor to compare with: it parses far more of each
// font (character set, languages, outlines), so the catalogue should take at most half its time.
// Reading a face of a collection loads the whole file and copies that face's tables out; the
// plain read of the same file shows what the copy and the checksum add.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/fd.h"
#include "ratio_reporter.h"
#include "services/sfnt_fixtures.h"
#include "services/system_fonts.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The font files the catalogue reads on this machine, in its order.
std::vector<std::string> installed_font_files() {
  std::vector<std::string> files;
  for (const std::string& root : system_fonts::font_roots(env::process())) {
    if (fs::is_directory(root)) system_fonts::collect_font_files(root, 0, files);
  }
  system_fonts::sort_paths(files);
  return files;
}

void BM_CatalogCold(benchmark::State& state) {
  const auto roots = system_fonts::font_roots(env::process());
  std::size_t faces = 0;
  for (auto _ : state) {
    // A new catalogue each time: the catalogue a process builds on its first listing.
    system_fonts::Catalog catalog([&] { return roots; });
    auto listed = catalog.list();
    if (!listed) state.SkipWithError(listed.error().c_str());
    faces = listed ? listed->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["faces"] = static_cast<double>(faces);
}

// `fc-scan` over every installed font file (argument 0), or over the first one only (argument 1),
// which shows how much of its time is the start of the process and of fontconfig.
void BM_FcScan(benchmark::State& state) {
  auto files = installed_font_files();
  if (state.range(0) == 1 && !files.empty()) files.resize(1);
  std::vector<std::string> args = {"fc-scan", "--format", "%{family}\n"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fc-scan", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("fc-scan could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("fc-scan failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["files"] = static_cast<double>(files.size());
}

// A collection of two DejaVu faces in a scratch root, removed at the end.
class CollectionRoot {
 public:
  CollectionRoot() {
    std::string pattern = (fs::temp_directory_path() / "system-fonts-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    sfnt_fixtures::write_file(
        dir_ / "pair.ttc",
        sfnt_fixtures::collection({sfnt_fixtures::read_bytes(dejavu / "DejaVuSans.ttf"),
                                   sfnt_fixtures::read_bytes(dejavu / "DejaVuSans-Bold.ttf")}));
  }
  ~CollectionRoot() { fs::remove_all(dir_); }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

void BM_ReadCollectionFace(benchmark::State& state) {
  CollectionRoot root;
  system_fonts::Catalog catalog([&] { return std::vector<std::string>{root.dir().string()}; });
  if (auto listed = catalog.list(); !listed || listed->size() != 2) {
    state.SkipWithError("the collection did not list two faces");
    return;
  }
  for (auto _ : state) {
    auto bytes = catalog.read(1);
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ReadPlainFile(benchmark::State& state) {
  CollectionRoot root;
  const std::string path = (root.dir() / "pair.ttc").string();
  for (auto _ : state) {
    fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes = fd::read_all_bytes(file.get());
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
}

// A cold catalogue over a scratch root that holds one file: an installed font of about the same
// size as the crowded collection (argument 0), the collection whose four faces share a name
// table of 65,535 records naming as many families (argument 1), or the small collection whose
// 1000 declared faces each claim a megabyte-long name table (argument 2). Listing a crafted file
// should cost about what an ordinary font of its size costs.
void BM_CatalogOneFile(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "system-fonts-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const fs::path dir = pattern;
  switch (state.range(0)) {
    case 0:
      fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "plain.ttf");
      break;
    case 1:
      sfnt_fixtures::write_file(dir / "crowded.ttc", sfnt_fixtures::crowded_names_collection());
      break;
    default:
      for (const auto& file : sfnt_fixtures::crafted_corpus()) {
        if (file.name == "faces-1000-name-past-end.ttc") {
          sfnt_fixtures::write_file(dir / file.name, file.bytes);
        }
      }
  }
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
  for (auto _ : state) {
    system_fonts::Catalog catalog([&] { return std::vector<std::string>{dir.string()}; });
    auto listed = catalog.list();
    if (!listed) state.SkipWithError(listed.error().c_str());
    benchmark::DoNotOptimize(listed);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}

BENCHMARK(BM_CatalogCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogOneFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FcScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCollectionFace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPlainFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv,
      {{"cold catalogue / fc-scan of the same files", "BM_CatalogCold", "BM_FcScan/0"},
       {"cold catalogue / fc-scan of one file", "BM_CatalogCold", "BM_FcScan/1"},
       {"collection face read / plain read of the whole file", "BM_ReadCollectionFace",
        "BM_ReadPlainFile"},
       {"crowded name table collection / ordinary font of about its size", "BM_CatalogOneFile/1",
        "BM_CatalogOneFile/0"},
       {"1000 faces claiming megabyte name tables / ordinary font", "BM_CatalogOneFile/2",
        "BM_CatalogOneFile/0"}});
}
