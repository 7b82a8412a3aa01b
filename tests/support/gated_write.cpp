#include "support/gated_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size);

namespace test_support::gated_write {

namespace {

struct Gate {
  std::atomic<bool> armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t first_piece = 0;
  std::atomic<bool> first_written = false;
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;
};

Gate& gate() {
  static Gate the_gate;
  return the_gate;
}

bool is_armed_file(int fd) {
  Gate& g = gate();
  if (!g.armed.load()) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == g.device && info.st_ino == g.inode;
}

// What the diagnostics write goes on to descriptor 2; the gate opens once `awaited` has passed.
struct StderrWatch {
  std::string awaited;
  std::function<void()> first;
  std::string seen;
};

ssize_t watch_write(void* cookie, const char* data, size_t size) {
  auto* watch = static_cast<StderrWatch*>(cookie);
  for (size_t done = 0; done < size;) {
    const ssize_t n = __real_write(2, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  watch->seen.append(data, size);
  if (watch->seen.find(watch->awaited) != std::string::npos) {
    if (auto first = std::exchange(watch->first, nullptr)) first();
    open();
  }
  // Only the end that may still hold the first part of the awaited text is kept.
  if (watch->seen.size() > watch->awaited.size())
    watch->seen.erase(0, watch->seen.size() - watch->awaited.size());
  return static_cast<ssize_t>(size);
}

}  // namespace

void arm(const std::filesystem::path& path, std::size_t first_piece) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  Gate& g = gate();
  g.device = info.st_dev;
  g.inode = info.st_ino;
  g.first_piece = first_piece;
  g.armed = true;
}

bool first_piece_written() {
  return gate().first_written.load();
}

void open() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.opened = true;
  }
  g.opened_changed.notify_all();
}

void open_when_stderr_shows(std::string text, std::function<void()> first) {
  // The stream lives as long as the process, since any thread may still write diagnostics.
  auto* watch = new StderrWatch{std::move(text), std::move(first), {}};
  cookie_io_functions_t functions{};
  functions.write = watch_write;
  std::FILE* stream = ::fopencookie(watch, "w", functions);
  if (stream == nullptr) return;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  std::fflush(stderr);
  stderr = stream;
}

}  // namespace test_support::gated_write

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  using namespace test_support::gated_write;
  if (!is_armed_file(fd)) return __real_write(fd, data, size);
  Gate& g = gate();
  if (!g.first_written.load()) {
    const ssize_t n = __real_write(fd, data, std::min(size, g.first_piece));
    if (n > 0) g.first_written = true;
    return n;
  }
  {
    std::unique_lock lock(g.mutex);
    g.opened_changed.wait_for(lock, std::chrono::seconds(kRescueAfterSeconds),
                              [&g] { return g.opened; });
    // A rescued write lets the rest go too, so a fault costs the run one wait, not one per write.
    g.opened = true;
  }
  return __real_write(fd, data, size);
}
