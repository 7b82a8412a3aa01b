#pragma once
// The standard error of the test process captured in a file, for end-to-end tests that wait for a
// diagnostic line of the program they run in-process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace test_support {

// The program's standard error goes to a file while an instance lives, so that a test can wait
// for a diagnostic line; at the end the text goes on to the real standard error, for the log.
class CapturedStderr {
 public:
  CapturedStderr() : dir_("stderr-e2e"), path_(dir_ / "stderr.txt") {
    std::fflush(stderr);
    saved_ = fd::UniqueFd(::dup(STDERR_FILENO));
    const fd::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(saved_ && file && ::dup2(file.get(), STDERR_FILENO) == STDERR_FILENO);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
    (void)fd::write_all(STDERR_FILENO, text());
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  [[nodiscard]] std::string text() const { return read_file(path_); }
  // How many whole lines read exactly `line`.
  [[nodiscard]] int lines(const std::string& line) const {
    const std::string all = "\n" + text();
    int count = 0;
    for (auto at = all.find("\n" + line + "\n"); at != std::string::npos;
         at = all.find("\n" + line + "\n", at + 1))
      ++count;
    return count;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  fd::UniqueFd saved_;
};

}  // namespace test_support
