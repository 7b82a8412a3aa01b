#pragma once
// A made-up machine for tests of ai_connect: a throw-away directory holds the home directory and
// the program's installation, the environment is fixed, and only paths inside that directory or
// named on purpose exist. Nothing of the real home directory is read or written.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "automation/ai_connect.h"
#include "common/env.h"

namespace ai_connect::testing {

class FakeSystem final : public System {
 public:
  // Creates a fresh directory under the system's temporary directory with home/ and an
  // installation opt/Penvora/ holding the desktop program and the client.
  FakeSystem() {
    std::string pattern = (std::filesystem::temp_directory_path() / "aiconnect-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    home = root / "home";
    std::filesystem::create_directories(home);
    vars.set("HOME", home.string());
    install(root / "opt" / "Penvora");
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;
  ~FakeSystem() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Puts the desktop program and its client into `dir` and runs "from" there.
  void install(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "penvora-app") << "app";
    std::ofstream(dir / "penvora") << "client";
    exe = dir / "penvora-app";
  }
  [[nodiscard]] std::filesystem::path client() const { return exe->parent_path() / "penvora"; }

  const env::Environment& environment() const override { return vars; }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> current_exe() const override {
    return exe;
  }
  bool exists(const std::filesystem::path& path) const override {
    if (present.contains(path)) return true;
    // Real files count only inside the throw-away directory; relative paths are resolved by
    // the operating system against the working directory as the real system would.
    const std::string text = path.string();
    const bool inside = path.is_relative() || text.starts_with(root.string() + "/");
    struct stat st {};
    return inside && ::stat(path.c_str(), &st) == 0;
  }

  std::filesystem::path root;
  std::filesystem::path home;
  env::Fixed vars;
  std::expected<std::filesystem::path, std::string> exe;
  // Paths outside the throw-away directory that count as existing, such as "/usr/bin/code".
  std::set<std::filesystem::path> present;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Writes `bytes` to `path`, creating the folders on the way.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ai_connect::testing
