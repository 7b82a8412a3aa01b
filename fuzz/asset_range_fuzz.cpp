// The asset scheme's Range header over a file of 1000 known bytes: a partial answer is the
// exact slice that its Content-Range names, and every answer is 200, 206 or 416.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "webview/asset_scheme.h"
#include "webview/scope.h"

namespace {

// Every check below measures against this size: a 200 answer must carry all of it, and a
// Content-Range must name it as the total.
constexpr std::size_t kFileSize = 1000;

struct Served {
  std::string path;
  std::string uri;
  wv::AssetScope scope;
  Served() {
    path = (std::filesystem::temp_directory_path() /
            ("penvora-range-fuzz-" + std::to_string(::getpid()) + ".bin"))
               .string();
    std::ofstream out(path, std::ios::binary);
    // Byte i is i % 251, so any slice can be checked from its first offset alone, as the final
    // loop does.
    for (std::size_t i = 0; i < kFileSize; ++i) out.put(static_cast<char>(i % 251));
    out.close();
    (void)scope.allow_file(path);
    uri = wv::asset_url(path);
  }
  ~Served() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the file is written once per process and removed when the process ends.
  static Served served;
  const auto answer = wv::serve_asset_file(served.scope, served.uri,
                                           {{"Range", std::string(fuzz::text(data, size))}});
  FUZZ_CHECK(answer.status == 200 || answer.status == 206 || answer.status == 416);
  if (answer.status == 200) FUZZ_CHECK(answer.body.size() == kFileSize);
  if (answer.status != 206) return 0;
  std::string range;
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Range") range = value;
  }
  // "bytes <first>-<last>/<size>"
  std::size_t first = 0, last = 0, total = 0;
  FUZZ_CHECK(std::sscanf(range.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) == 3);
  // first <= last with last below the size keeps last - first + 1 at least one and within the
  // file.
  FUZZ_CHECK(total == kFileSize && first <= last && last < kFileSize);
  FUZZ_CHECK(answer.body.size() == last - first + 1);
  for (std::size_t i = 0; i < answer.body.size(); ++i) {
    // For example, a slice starting at 300 must begin with byte 300 % 251 = 49.
    FUZZ_CHECK(answer.body[i] == static_cast<std::uint8_t>((first + i) % 251));
  }
  return 0;
}
