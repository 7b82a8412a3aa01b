// The page's save as the user meets it: a page of the webview layer calls `write_artifact_atomic`
// through the real page client (web/assets/ipc.js) with a document of 1, 16 and 50 MiB given as a
// JSON array of numbers, and the program's own command (the host's command table) saves it. The
// floor is a bare write, fsync and rename of as many bytes followed by the directory's sync, done
// natively in the same process; the two alternate round by round (the one going first alternating
// too). Beside each save the program's peak resident memory above what it held before the call is
// set against the body plus the bytes. Run it on a display:
//   tests/run_gui.sh build/bench/save_bench [--mmap-threshold] [--page-client <ipc.js>]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bare_save.h"
#include "compressed_asset.h"
#include "host/command_table.h"
#include "webview/app.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/window.h"

void register_document_file_commands(command_table::CommandTable& table);

namespace {

using nlohmann::json;

const char* kIndex =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/main.js></script>"
    "</head><body>save bench</body></html>";

// Rounds after one round of warming up, per size.
const char* kPage = R"JS(
import { createClient } from "./ipc.js";
const client = createClient((url, init) => fetch(url, init));
const sizes = [[1 << 20, 9], [16 << 20, 5], [50 << 20, 3]];
const rows = [];
for (const [size, rounds] of sizes) {
  const view = new Uint8Array(size);
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(view.subarray(at, at + 65536));
  // The document as the page hands it to the save: an array of numbers.
  const bytes = Array.from(view);
  const args = { path: await client.invoke("bench_path"), bytes, expectedFingerprint: null };
  const started = performance.now();
  const body = JSON.stringify(args).length;
  const stringify = performance.now() - started;
  for (let round = 0; round <= rounds; round++) {
    const row = { size, body, stringify, round };
    const save = async () => {
      await client.invoke("bench_mark");
      const t0 = performance.now();
      await client.invoke("write_artifact_atomic", args);
      row.save = performance.now() - t0;
      Object.assign(row, await client.invoke("bench_peak"));
    };
    const floor = async () => { row.floor = await client.invoke("bench_floor", { size }); };
    if (round % 2 === 0) { await save(); await floor(); } else { await floor(); await save(); }
    if (round > 0) rows.push(row);
  }
}
await client.invoke("bench_report", { rows });
)JS";

std::filesystem::path g_dir;
std::size_t g_rss_before = 0;
double g_cpu_before = 0;

// The processor time the main thread has used, in milliseconds.
double main_thread_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A field of /proc/self/status in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * 1024;
  return 0;
}

// The floor: a bare write, fsync and rename, then the sync of the directory.
double timed_floor(std::size_t size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> documents;
  auto& bytes = documents[size];
  if (bytes.empty()) {
    bytes.resize(size);
    std::mt19937 random(42);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  }
  const auto started = std::chrono::steady_clock::now();
  bench::bare_save(g_dir.string(), bytes);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void report(const json& rows) {
  std::map<std::size_t, std::vector<const json*>> by_size;
  for (const auto& row : rows) by_size[row["size"].get<std::size_t>()].push_back(&row);
  for (const auto& [size, list] : by_size) {
    std::vector<double> saves, floors, ratios, peaks, cpus;
    for (const json* row : list) {
      saves.push_back((*row)["save"].get<double>());
      floors.push_back((*row)["floor"].get<double>());
      ratios.push_back(saves.back() / floors.back());
      peaks.push_back((*row)["peak"].get<double>());
      cpus.push_back((*row)["cpu"].get<double>() / floors.back());
    }
    const double body = list.front()->at("body").get<double>();
    const double stringify = list.front()->at("stringify").get<double>();
    std::printf(
        "%zu MiB: page save / bare write+fsync+rename+directory sync, median of %zu paired "
        "rounds: %.2f (%.1f ms against %.1f ms; JSON.stringify alone %.1f ms)\n",
        size >> 20, list.size(), median(ratios), median(saves), median(floors), stringify);
    std::printf(
        "%zu MiB: the main thread's processor time during the save / the same bare write, median: "
        "%.2f\n",
        size >> 20, median(cpus));
    std::printf(
        "%zu MiB: peak resident memory above the call's start / (body + bytes), largest of the "
        "rounds: %.2f (%.1f MiB against %.1f MiB of body and %.1f MiB of bytes)\n",
        size >> 20, *std::max_element(peaks.begin(), peaks.end()) / (body + double(size)),
        *std::max_element(peaks.begin(), peaks.end()) / 1048576.0, body / 1048576.0,
        double(size) / 1048576.0);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* page_client = PENVORA_IPC_JS_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every allocation of 1 MiB or more a mapping of its own, as a process-wide allocator setting
    // would make it.
    if (option == "--mmap-threshold") ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Another version of the page client, to set it against this one.
    if (option == "--page-client" && i + 1 < argc) page_client = argv[++i];
  }
  std::string scratch = (std::filesystem::temp_directory_path() / "save-bench-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return 1;
  g_dir = scratch;
  std::string ipc_js;
  {
    std::ifstream file(page_client, std::ios::binary);
    ipc_js.assign(std::istreambuf_iterator<char>(file), {});
    if (ipc_js.empty()) {
      std::fprintf(stderr, "save-bench: cannot read %s\n", page_client);
      return 1;
    }
  }
  static std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries = {
      {"/index.html", bench::compress(kIndex)},
      {"/main.js", bench::compress(kPage)},
      {"/ipc.js", bench::compress(ipc_js)}};

  wv::Builder builder;
  builder.identifier("com.penvora.save-bench");
  builder.assets({[](std::string_view key) -> std::optional<wv::AssetEntry> {
                    auto found = entries.find(key);
                    if (found == entries.end()) return std::nullopt;
                    return wv::AssetEntry{found->second, ""};
                  },
                  "default-src 'self'; script-src 'self'; connect-src 'self' ipc:"});
  command_table::CommandTable table;
  register_document_file_commands(table);
  table.install(builder);
  builder.command("bench_path", wv::Mode::at_once,
                  [](wv::Call&) -> wv::Answer { return json((g_dir / "saved.bin").string()); });
  // The peak is counted from here: the resident size now, and the kernel's high-water mark
  // brought down to it.
  builder.command("bench_mark", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
    std::ofstream("/proc/self/clear_refs") << "5";
    g_rss_before = status_bytes("VmRSS");
    g_cpu_before = main_thread_cpu();
    return json(nullptr);
  });
  builder.command("bench_peak", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
    const double cpu = main_thread_cpu() - g_cpu_before;
    const std::size_t peak = status_bytes("VmHWM");
    return json({{"peak", peak > g_rss_before ? peak - g_rss_before : 0}, {"cpu", cpu}});
  });
  builder.command("bench_floor", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto size = PV_TRY(call.arg<std::uint64_t>("size"));
    return json(timed_floor(size));
  });
  builder.command("bench_report", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto rows = PV_TRY(call.arg<json>("rows"));
    report(rows);
    call.app().exit(0);
    return json(nullptr);
  });
  builder.setup([scratch](wv::App& app) -> std::expected<void, std::string> {
    PV_TRY(app.file_scope().allow_directory(scratch, true));
    wv::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.width = 800;
    config.height = 600;
    PV_TRY(app.create_window(config));
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "save-bench: %s\n", app.error().c_str());
    return 1;
  }
  const int status = app->run([](wv::App&, wv::RunEvent) {});
  std::filesystem::remove_all(scratch);
  return status;
}
