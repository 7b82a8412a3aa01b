#pragma once
// The stand-in of the desktop portal's print interface (tests/fakes/fake_print_portal.c), started
// on the test's private session bus. Test targets that use it define FAKE_PRINT_PORTAL as the
// fake's path.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/poll.h"

namespace test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path temp_dir() {
  return g_get_tmp_dir();
}

// Files the shim may have left in the temporary directory.
inline std::vector<std::string> leftover_print_files() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(temp_dir()))
    if (entry.path().filename().string().starts_with("vureri-print-"))
      found.push_back(entry.path().string());
  return found;
}

// The fake portal process, owning the portal's name until it is dropped.
class FakePortal {
 public:
  // Each fake writes a log of its own, so that one test never reads another's lines.
  explicit FakePortal(const std::string& mode) : log_(fresh_log(mode)) {
    std::string program = FAKE_PRINT_PORTAL;
    std::string log = log_.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), log.data(),
                               nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The fake says "ready" once it owns the name.
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    EXPECT_EQ(line, "ready");
  }
  ~FakePortal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] std::string log() const { return read_file(log_); }
  [[nodiscard]] std::string printed() const { return read_file(log_.string() + ".pdf"); }
  // Waits for a line the fake writes after the shim has already moved on (a Close that the shim
  // sends without waiting for its answer).
  [[nodiscard]] bool eventually_logs(const std::string& text) const {
    return wait_for([&] { return log().find(text) != std::string::npos; });
  }
  // Whether the fake has registered the object of a request. Only from then on does a Close for
  // its path reach the fake; before, the bus library answers it with an error on its own.
  [[nodiscard]] bool holds_request() const {
    return log().find("Holding /org/freedesktop/portal/desktop/request/") != std::string::npos;
  }

 private:
  static std::filesystem::path fresh_log(const std::string& mode) {
    static int made = 0;
    return temp_dir() / ("portal-" + mode + "-" + std::to_string(getpid()) + "-" +
                         std::to_string(++made) + ".log");
  }

  std::filesystem::path log_;
  GPid pid_ = 0;
};

}  // namespace test_support
