#include "common/file_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(FilePathsTempFile, NameSaysWhoseItIs) {
  test_support::TempDir dir("file-paths");
  const std::string pid = std::to_string(::getpid());
  const std::string long_owner(300, 'n');
  struct Case {
    std::string owner;
    std::string suffix;  // what follows ".tmp" and the six random characters
  } cases[] = {
      {"", ""},
      {"report.odt", "." + pid + ".report.odt"},
      {long_owner, "." + pid + "." + std::string(file_paths::kOwnerNameBytes, 'n')},
  };
  for (const Case& c : cases) {
    auto made = file_paths::create_temp_file(dir.path().string(), c.owner);
    ASSERT_TRUE(made) << made.error().code;
    const std::string name = fs::path(made->path).filename();
    ASSERT_EQ(name.size(), 10 + c.suffix.size()) << name;
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.begin() + 10, [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << name;
    EXPECT_EQ(name.substr(10), c.suffix);
    fs::remove(made->path);
  }
}

TEST(FilePathsTempFile, OnlyStaleFilesOfTheOwnerAreRemoved) {
  test_support::TempDir dir("file-paths");
  const std::string gone = std::to_string(ended_process());
  const std::string running = std::to_string(::getpid());
  const std::vector<std::string> kept = {
      ".tmpAbCdEf." + running + ".doc.odt",  // a write that may still be under way
      ".tmpAbCdEf." + gone + ".other.odt",   // another document's
      ".tmpAbCdEf",                          // nobody's in particular
      ".tmpAbCdEf." + gone + "x.doc.odt",    // not a process id
      ".tmpAbC." + gone + ".doc.odt",        // too few random characters
      "doc.odt",
  };
  const std::vector<std::string> removed = {
      ".tmpAbCdEf." + gone + ".doc.odt",
      ".tmp123456." + gone + ".doc.odt",
  };
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  for (const auto& name : removed) std::ofstream(dir / name) << "x";

  file_paths::remove_stale_temp_files(dir.path().string(), "doc.odt");
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// What `ls -l /proc/self/fd` prints in a program started now: the descriptors it inherited.
std::string inherited_descriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
  pid_t child = 0;
  const int spawned =
      ::posix_spawnp(&child, "ls", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  ::close(out[0]);
  if (spawned != 0) return "spawn failed";
  ::waitpid(child, nullptr, 0);
  return text;
}

// The listing's own descriptor exists while the directory is read; a program that another thread
// starts meanwhile must not inherit it.
TEST(FilePathsTempFile, ProgramsStartedDuringTheCleanUpInheritNoDescriptor) {
  test_support::TempDir dir("file-paths");
  // Many files of a running process make each listing long: each is looked up, none removed.
  const std::string running = std::to_string(::getpid());
  for (int i = 0; i < 2000; ++i) {
    char letters[7];
    std::snprintf(letters, sizeof letters, "%06d", i);
    std::ofstream(dir / (".tmp" + std::string(letters) + "." + running + ".doc.odt")) << "x";
  }
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) file_paths::remove_stale_temp_files(dir.path().string(), "doc.odt");
  });
  std::string seen;
  for (int i = 0; i < 40; ++i) seen += inherited_descriptors();
  stop = true;
  cleaner.join();
  EXPECT_NE(seen.find("/proc/"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(dir.path().string()), std::string::npos) << seen;
  EXPECT_EQ(names_in(dir.path()).size(), 2000u);
}

}  // namespace
