#include "host/artifact_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "support/acl.h"
#include "support/as_user.h"
#include "support/expected.h"
#include "support/fifo.h"
#include "support/files.h"
#include "support/kill_loop.h"
#include "support/lease.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

using test_support::read_file;

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string sha256sum(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return got ? std::string(line, 64) : std::string();
}

class ArtifactSave : public ::testing::Test {
 protected:
  // Names in the directory that a save may have left behind.
  std::vector<std::string> leftovers(const fs::path& in) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(in)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".tmp")) out.push_back(name);
    }
    return out;
  }

  // Every entry below `root` (links not followed) with the bytes of each regular file.
  std::map<std::string, std::string> contents(const fs::path& root) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto name = fs::relative(entry.path(), root).string();
      out[name] = entry.is_regular_file() && !entry.is_symlink() ? read_file(entry.path()) : "";
    }
    return out;
  }

  test_support::TempDir temp_{"artifact-save"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(ArtifactSave, GuardValuesDecideAndLeaveNoTemporaryFile) {
  const std::string old_digest = sha256::hex(sha256::digest(std::string_view("old")));
  const std::string stale = sha256::hex(sha256::digest(std::string_view("older")));
  std::string upper = old_digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string conflict(artifact_save::kChangedOnDisk);

  struct Case {
    const char* what;
    bool exists;
    std::optional<std::string> guard;
    std::optional<std::string> error;
    std::optional<std::string> content;  // nothing: no file afterwards
  };
  const Case cases[] = {
      {"missing over a file", true, "missing", conflict, "old"},
      {"current digest", true, old_digest, std::nullopt, "new"},
      {"stale digest", true, stale, conflict, "old"},
      {"no guard over a file", true, std::nullopt, std::nullopt, "new"},
      {"empty guard", true, "", conflict, "old"},
      {"upper-case digest", true, upper, conflict, "old"},
      {"missing and no file", false, "missing", std::nullopt, "new"},
      {"digest of a deleted file", false, old_digest, conflict, std::nullopt},
      {"no guard and no file", false, std::nullopt, std::nullopt, "new"},
  };
  for (const auto& c : cases) {
    const fs::path target = dir_ / "doc.bin";
    fs::remove(target);
    if (c.exists) write_file(target, "old");
    const auto result = artifact_save::write_atomic(target, bytes_of("new"), c.guard);
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
    }
    if (c.content) {
      EXPECT_EQ(read_file(target), *c.content) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(target)) << c.what;
    }
    EXPECT_TRUE(leftovers(dir_).empty()) << c.what;
  }
}

TEST_F(ArtifactSave, PermissionsAreKeptAndNewFilesAreOwnerOnly) {
  const fs::path kept = dir_ / "kept.txt";
  write_file(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(artifact_save::write_atomic(kept, bytes_of("new"), std::nullopt));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));

  const fs::path fresh = dir_ / "fresh.txt";
  ASSERT_TRUE(artifact_save::write_atomic(fresh, bytes_of("x"), "missing"));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0600));
}

// A file's access ACL can say more than its permission bits, whose group bits are then the ACL's
// mask: the saved file takes the ACL itself, so that the owning group gains nothing and the named
// entries stay. A file without one gets none from its folder's default ACL either.
TEST_F(ArtifactSave, TheSavedFileHasTheAccessAclOfTheOldOne) {
  using test_support::AclEntry;
  const std::string shared = test_support::acl_with_a_named_writer();
  // What the folder gives every new file: "nobody" may read and write.
  const std::string inherited = test_support::acl_value({{AclEntry::user_object, 6},
                                                         {AclEntry::user, 6, 65534},
                                                         {AclEntry::group_object, 4},
                                                         {AclEntry::mask, 6},
                                                         {AclEntry::other, 0}});
  const fs::path plain_dir = dir_ / "plain";
  const fs::path inheriting_dir = dir_ / "inheriting";
  fs::create_directories(plain_dir);
  fs::create_directories(inheriting_dir);
  ASSERT_EQ(test_support::set_acl(inheriting_dir, inherited, test_support::kDefaultAcl), 0);
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> acl_before;  // nothing: a file without an ACL, mode 0640
    std::optional<std::string> acl_after;
    fs::perms mode_after;
  };
  const Case cases[] = {
      {"an ACL'd file", plain_dir / "team.txt", shared, shared, fs::perms(0664)},
      {"an ACL'd file in an inheriting folder", inheriting_dir / "team.txt", shared, shared,
       fs::perms(0664)},
      {"a file without an ACL in an inheriting folder", inheriting_dir / "own.txt", std::nullopt,
       std::nullopt, fs::perms(0640)},
  };
  for (const auto& c : cases) {
    write_file(c.path, "old");
    if (c.acl_before) {
      ASSERT_EQ(test_support::set_acl(c.path, *c.acl_before), 0) << c.what;
    } else {
      // The folder gave the file its default ACL when it was written.
      ASSERT_TRUE(::removexattr(c.path.c_str(), test_support::kAccessAcl) == 0 || errno == ENODATA)
          << c.what;
      ASSERT_EQ(::chmod(c.path.c_str(), 0640), 0);
    }
    const auto saved = artifact_save::write_atomic(c.path, bytes_of("new"), std::nullopt);
    ASSERT_TRUE(saved) << c.what << ": " << saved.error();
    EXPECT_EQ(read_file(c.path), "new") << c.what;
    EXPECT_EQ(test_support::acl_of(c.path), c.acl_after) << c.what;
    EXPECT_EQ(fs::status(c.path).permissions(), c.mode_after) << c.what;
  }
  // A new file still takes what its folder gives new files.
  const fs::path fresh = inheriting_dir / "fresh.txt";
  ASSERT_TRUE(artifact_save::write_atomic(fresh, bytes_of("x"), "missing"));
  EXPECT_TRUE(test_support::acl_of(fresh).has_value());
}

TEST_F(ArtifactSave, SymlinkedDestinationIsReplacedByAFile) {
  const fs::path target = dir_ / "target.txt";
  const fs::path link = dir_ / "link.txt";
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, link);

  // The guard sees the link's target, and so does the permission copy.
  const auto digest = artifact_save::fingerprint(link);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(artifact_save::write_atomic(link, bytes_of("new"), *digest));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(fs::status(link).permissions(), fs::perms(0644));
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(ArtifactSave, FingerprintsMatchSha256sum) {
  const fs::path empty = dir_ / "empty";
  write_file(empty, "");
  const fs::path large = dir_ / "large";
  std::string content(200 * 1024 + 17, '\0');  // several 64 KiB chunks and a partial one
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  write_file(large, content);

  for (const auto& path : {empty, large}) {
    const auto digest = artifact_save::fingerprint(path);
    ASSERT_TRUE(digest) << path;
    EXPECT_EQ(*digest, sha256sum(path)) << path;
  }
  EXPECT_EQ(artifact_save::fingerprint(dir_ / "absent"), "missing");
}

TEST_F(ArtifactSave, FailuresNameTheStep) {
  // A directory at the path: the open succeeds, the first read fails.
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  EXPECT_EQ(artifact_save::fingerprint(folder).error(), "Is a directory (os error 21)");
  EXPECT_EQ(artifact_save::write_atomic(folder, bytes_of("x"), std::nullopt).error(),
            "could not replace saved document: Is a directory (os error 21)");

  // A file where a parent directory is expected.
  const fs::path blocker = dir_ / "blocker";
  write_file(blocker, "");
  EXPECT_EQ(
      artifact_save::write_atomic(blocker / "sub" / "doc", bytes_of("x"), std::nullopt).error(),
      "could not create save directory: Not a directory (os error 20)");
  EXPECT_EQ(artifact_save::fingerprint(blocker / "doc").error(),
            "could not inspect document: Not a directory (os error 20)");

  EXPECT_EQ(artifact_save::write_atomic("/", bytes_of("x"), std::nullopt).error(),
            "save path has no parent");
  EXPECT_TRUE(leftovers(dir_).empty());
}

// A FIFO at the path, with nobody at its other end, is refused at once by the fingerprint and so
// by a guarded save, which would otherwise hold their thread (the main thread, for a save) until
// someone writes to it.
TEST_F(ArtifactSave, AFifoAtThePathIsRefusedAtOnce) {
  test_support::UnwrittenFifo fifo(dir_ / "pipe");
  const std::string refused = "could not inspect document: not a regular file";
  EXPECT_EQ(test_support::error_of(artifact_save::fingerprint(fifo.string())), refused);
  EXPECT_EQ(test_support::error_of(
                artifact_save::write_atomic(fifo.path(), bytes_of("x"), std::string(64, '0'))),
            refused);
  EXPECT_TRUE(leftovers(dir_).empty());
}

// A directory sync that fails the way it does in a directory the user may write but not read
// (mode 0300). Root opens such a directory anyway, so the failure is supplied instead.
std::vector<std::string> refused_syncs;
[[nodiscard]] std::expected<void, int> refuse_directory_sync(const file_paths::Folder& folder) {
  refused_syncs.push_back(folder.path());
  return std::unexpected(EACCES);
}

TEST_F(ArtifactSave, AFailedDirectorySyncAfterTheMoveStillSaves) {
  const std::string old_digest = sha256::hex(sha256::digest(std::string_view("old")));
  const std::string new_digest = sha256::hex(sha256::digest(std::string_view("new")));
  const std::string flush_line =
      "artifact-save: could not flush save directory: Permission denied (os error 13)\n";
  struct Case {
    const char* what;
    bool exists;
    std::optional<std::string> guard;
    bool saved;
  };
  const Case cases[] = {
      {"replace without a guard", true, std::nullopt, true},
      {"replace under the current digest", true, old_digest, true},
      {"create only", false, "missing", true},
      // Nothing was moved, so there is nothing to sync.
      {"conflict", true, "missing", false},
  };
  for (const auto& c : cases) {
    const fs::path target = dir_ / "doc.txt";
    fs::remove(target);
    if (c.exists) write_file(target, "old");
    refused_syncs.clear();
    testing::internal::CaptureStderr();
    const auto result =
        artifact_save::write_atomic(target, bytes_of("new"), c.guard, &refuse_directory_sync);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    if (c.saved) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(read_file(target), "new") << c.what;
      EXPECT_EQ(artifact_save::fingerprint(target), new_digest) << c.what;
      EXPECT_EQ(refused_syncs, std::vector<std::string>{dir_.string()}) << c.what;
      EXPECT_EQ(diagnostics, flush_line) << c.what;
    } else {
      EXPECT_EQ(result.error(), artifact_save::kChangedOnDisk) << c.what;
      EXPECT_EQ(read_file(target), "old") << c.what;
      EXPECT_TRUE(refused_syncs.empty()) << c.what;
      EXPECT_EQ(diagnostics, "") << c.what;
    }
    EXPECT_TRUE(leftovers(dir_).empty()) << c.what;
  }
}

TEST_F(ArtifactSave, MissingDirectoriesAreCreatedAndEmptyContentIsAFile) {
  const fs::path deep = dir_ / "a" / "b" / "doc";
  ASSERT_TRUE(artifact_save::write_atomic(deep, {}, std::nullopt));
  EXPECT_EQ(fs::file_size(deep), 0u);
  EXPECT_EQ(artifact_save::fingerprint(deep),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ArtifactSave, ScopeIsCheckedByComponents) {
  wv::FileScope scope;
  ASSERT_TRUE(scope.allow_directory((dir_ / "granted").string(), true));
  const std::string climbing = (dir_ / "granted" / ".." / "outside.txt").string();
  EXPECT_EQ(
      artifact_save::write_artifact_atomic(scope, climbing, bytes_of("x"), std::nullopt).error(),
      "save path is outside the authorized file scope");
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  EXPECT_EQ(artifact_save::fingerprint_target(scope, climbing).error(),
            "file is outside the authorized file scope");

  const std::string inside = (dir_ / "granted" / "in.txt").string();
  EXPECT_TRUE(artifact_save::write_artifact_atomic(scope, inside, bytes_of("x"), std::nullopt));
  EXPECT_EQ(artifact_save::fingerprint_target(scope, inside), inside);
}

// The kernel follows a link before the ".." after it, so "docs/L/../doc.txt" with L leading to
// "elsewhere/sub" is "elsewhere/doc.txt", whatever its text says. The scope is asked about that
// file, and only a granted one is ever written, hashed or made room for.
TEST_F(ArtifactSave, ParentReferencesAreJudgedWhereTheKernelTakesThem) {
  const fs::path docs = dir_ / "docs";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(docs / "sub");
  fs::create_directories(elsewhere / "sub");
  fs::create_directory_symlink(elsewhere / "sub", docs / "L");
  write_file(docs / "doc.txt", "granted");
  write_file(elsewhere / "doc.txt", "outside");
  wv::FileScope scope;
  ASSERT_TRUE(scope.allow_file((docs / "doc.txt").string()));

  const std::string save_refused(artifact_save::kOutsideSaveScope);
  const std::string hash_refused(artifact_save::kOutsideFileScope);
  const std::string refused[] = {
      (elsewhere / "doc.txt").string(),
      (docs / "L" / ".." / "doc.txt").string(),
      // The detour names directories that do not exist; nothing may be made for it.
      (docs / "x" / "y" / ".." / ".." / "doc.txt").string(),
  };
  for (const auto& path : refused) {
    const auto saved =
        artifact_save::write_artifact_atomic(scope, path, bytes_of("new"), std::nullopt);
    EXPECT_EQ(saved ? "saved" : saved.error(), save_refused) << path;
    const auto hashed = artifact_save::fingerprint_target(scope, path);
    EXPECT_EQ(hashed ? "hashes " + *hashed : hashed.error(), hash_refused) << path;
  }
  EXPECT_EQ(read_file(elsewhere / "doc.txt"), "outside");
  EXPECT_EQ(read_file(docs / "doc.txt"), "granted");
  EXPECT_FALSE(fs::exists(docs / "x"));
  EXPECT_TRUE(leftovers(docs).empty());
  EXPECT_TRUE(leftovers(elsewhere).empty());

  // A ".." after a real directory reaches the granted file, and the save lands there.
  const std::string through_sub = (docs / "sub" / ".." / "doc.txt").string();
  EXPECT_EQ(artifact_save::fingerprint_target(scope, through_sub), (docs / "doc.txt").string());
  const std::string granted_digest = sha256::hex(sha256::digest(std::string_view("granted")));
  ASSERT_TRUE(
      artifact_save::write_artifact_atomic(scope, through_sub, bytes_of("new"), granted_digest));
  EXPECT_EQ(read_file(docs / "doc.txt"), "new");
  EXPECT_EQ(read_file(elsewhere / "doc.txt"), "outside");
}

// A path that names a folder, or ends as one, is refused with the kernel's answer before anything
// is made, written or cleaned up anywhere; ".." does not take a trailing "/" away.
TEST_F(ArtifactSave, AFolderIsRefusedBeforeAnythingIsWritten) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "sub");
  write_file(docs / "f", "kept");
  fs::create_directory_symlink(docs / "sub", docs / "to-sub");
  // A temporary file that a killed save of "docs" left: a save that got as far as cleaning up
  // would remove it.
  write_file(dir_ / (".tmpAbCdEf." + std::to_string(test_support::ended_process()) + ".docs"),
             "left");
  wv::FileScope scope;
  ASSERT_TRUE(scope.allow_directory(docs.string(), true));

  const std::string is_folder = "could not replace saved document: Is a directory (os error 21)";
  const std::string not_folder = "could not replace saved document: Not a directory (os error 20)";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {docs.string(), is_folder},
      // A link to a folder stays: a file in its place would not be the folder meant.
      {(docs / "to-sub").string(), is_folder},
      {docs.string() + "/", not_folder},
      {docs.string() + "/.", not_folder},
      {(docs / "sub" / ".." / "f").string() + "/", not_folder},
      {(docs / "sub" / ".." / "new.txt").string() + "/", not_folder},
      {(docs / "sub" / ".." / "f").string() + "/.", not_folder},
      {(docs / "sub" / "..").string(), not_folder},
  };
  const auto before = contents(dir_);
  for (const Case& c : cases) {
    for (const auto& guard :
         {std::optional<std::string>(), std::optional<std::string>("missing")}) {
      const auto saved = artifact_save::write_artifact_atomic(scope, c.path, bytes_of("x"), guard);
      EXPECT_EQ(saved ? "saved" : saved.error(), c.error)
          << c.path << " guard " << guard.has_value();
      EXPECT_EQ(contents(dir_), before) << c.path;
    }
  }
}

// Another process exchanges the document's folder with a link to a folder beside it, as fast as it
// can, while the document is saved again and again. Each save opens its folder once and does
// everything in it, so it lands whole in one folder or fails, and no temporary file is ever left
// behind, in either folder.
TEST_F(ArtifactSave, SavesWhileTheFolderIsSwappedLeaveNothingBehind) {
  const fs::path docs = dir_ / "docs";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(docs / "D");
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, docs / "L");
  write_file(docs / "D" / "doc.txt", "old");
  wv::FileScope scope;
  const fs::path doc = docs / "D" / "doc.txt";
  ASSERT_TRUE(scope.allow_file(doc.string()));
  // The two folders as they are, whatever names they go by during the swaps.
  const fd::UniqueFd granted(::open((docs / "D").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const fd::UniqueFd beside(::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(granted && beside);
  const auto doc_in = [](const fd::UniqueFd& folder) {
    return read_file("/proc/self/fd/" + std::to_string(folder.get()) + "/doc.txt");
  };

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (docs / "D").c_str(), AT_FDCWD, (docs / "L").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int saved = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = "save " + std::to_string(i);
    const auto result =
        artifact_save::write_artifact_atomic(scope, doc.string(), bytes_of(text), std::nullopt);
    if (!result) {
      EXPECT_FALSE(result.error().empty());
      continue;
    }
    ++saved;
    EXPECT_TRUE(doc_in(granted) == text || doc_in(beside) == text) << "save " << i;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(saved, 0);

  // Whatever the last swap left, both folders hold the document and nothing else.
  for (const auto* folder : {&granted, &beside}) {
    std::vector<std::string> names;
    const fs::path listed = "/proc/self/fd/" + std::to_string(folder->get());
    for (const auto& entry : fs::directory_iterator(listed))
      names.push_back(entry.path().filename());
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"doc.txt"})
        << names.size() << " entries, first " << names.front();
  }
}

TEST_F(ArtifactSave, AKilledSaveLeavesTheOldOrTheNewBytesAndTheNextSaveCleansUp) {
  const fs::path doc = dir_ / "report.odt";
  // Sizes differ, so that no torn mixture of the two can pass for either.
  const std::vector<std::uint8_t> first(256 * 1024, 'a');
  const std::vector<std::uint8_t> second(384 * 1024, 'b');
  ASSERT_TRUE(artifact_save::write_atomic(doc, first, std::nullopt));
  test_support::kill_repeatedly(
      300, std::chrono::microseconds(3000),
      [&] {
        for (unsigned i = 0;; ++i)
          (void)artifact_save::write_atomic(doc, i % 2 ? first : second, std::nullopt);
      },
      [&](int round) {
        const std::string now = read_file(doc);
        EXPECT_TRUE(now == test_support::as_text(first) || now == test_support::as_text(second))
            << "round " << round << " left " << now.size() << " bytes";
      });
  // Kills that landed between a temporary file's creation and its rename left that file; how
  // many do depends on timing, so one such file of a process that is gone is made here too.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  write_file(dir_ / (".tmpZyXwVu." + std::to_string(gone) + ".report.odt"), "x");
  for (const std::string& name : leftovers(dir_)) {
    EXPECT_TRUE(name.ends_with(".report.odt")) << name << " does not say whose it is";
  }

  // A file of another document and one of a process that still runs (this one) stay.
  write_file(dir_ / ".tmpAbCdEf.1.other.odt", "x");
  const std::string running = ".tmpAbCdEf." + std::to_string(::getpid()) + ".report.odt";
  write_file(dir_ / running, "x");
  const std::vector<std::uint8_t> last(1000, 'c');
  ASSERT_TRUE(artifact_save::write_atomic(doc, last, std::nullopt));
  EXPECT_EQ(read_file(doc), std::string(last.begin(), last.end()));
  auto left = leftovers(dir_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmpAbCdEf.1.other.odt", running}));
}

// Sets an environment variable for as long as it lives, the variables of the stand-in file system
// of tests/support/no_links_fs.cpp among them.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// What `test_support::error_of` answers for a save that succeeded.
constexpr std::string_view kSaved = "(no error)";

// A save of `bytes` to `path` without a guard, run as the user `uid` with the primary group `gid`
// and the supplementary `groups`; its error text (`kSaved` when it succeeded).
std::string save_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const fs::path& path,
                    std::string_view bytes) {
  return test_support::as_user(uid, gid, groups, [&] {
    return test_support::error_of(artifact_save::write_atomic(path, bytes_of(bytes), std::nullopt));
  });
}

// The saved file has the old one's group where the saver may give it, and its owner where the
// saver may change owners. Where the group cannot be kept, the saver's group gets no more than
// everybody had, and the set-ID bits go over only with both owner and group.
TEST_F(ArtifactSave, OwnerAndGroupAreKeptWhereTheSaverMayGiveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  constexpr uid_t kRoot = 0, kAlice = 60001, kBob = 60002;
  constexpr gid_t kTeam = 60010, kUsers = 60011;
  struct Case {
    const char* what;
    uid_t saver;  // root saves in this process
    gid_t saver_group;
    std::vector<gid_t> saver_groups;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t owner_after;
    gid_t group_after;
    mode_t mode_after;
  };
  const Case cases[] = {
      {"a member keeps the group",
       kAlice,
       kUsers,
       {kUsers, kTeam},
       kAlice,
       kTeam,
       0640,
       kAlice,
       kTeam,
       0640},
      {"a non-member's group gets nothing others lacked",
       kAlice,
       kUsers,
       {kUsers},
       kAlice,
       kTeam,
       0640,
       kAlice,
       kUsers,
       0600},
      {"a non-member's group gets what others had",
       kAlice,
       kUsers,
       {kUsers},
       kAlice,
       kTeam,
       0664,
       kAlice,
       kUsers,
       0644},
      {"root keeps another user's file theirs",
       kRoot,
       kRoot,
       {},
       kAlice,
       kTeam,
       0600,
       kAlice,
       kTeam,
       0600},
      {"root keeps a set-user-ID file as it was",
       kRoot,
       kRoot,
       {},
       kAlice,
       kTeam,
       04755,
       kAlice,
       kTeam,
       04755},
      {"the owner keeps their set-ID file",
       kAlice,
       kTeam,
       {kTeam},
       kAlice,
       kTeam,
       06750,
       kAlice,
       kTeam,
       06750},
      {"a member saving another's file takes it over without set-ID bits",
       kAlice,
       kUsers,
       {kUsers, kTeam},
       kBob,
       kTeam,
       06770,
       kAlice,
       kTeam,
       0770},
      {"a non-member's save drops set-group-ID",
       kAlice,
       kUsers,
       {kUsers},
       kAlice,
       kTeam,
       02755,
       kAlice,
       kUsers,
       0755},
  };
  // Every saver may enter and write the folder, which is no sticky one, unless a folder above it
  // keeps them out: their rows are then skipped.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const fs::path doc = dir_ / "team.txt";
  std::string skipped;
  for (const auto& c : cases) {
    if (c.saver != kRoot) {
      const std::string why =
          test_support::why_user_cannot_write_in(c.saver, c.saver_group, c.saver_groups, dir_);
      if (!why.empty()) {
        skipped = why;
        continue;
      }
    }
    fs::remove(doc);
    write_file(doc, "old");
    ASSERT_EQ(::chown(doc.c_str(), c.owner, c.group), 0) << c.what;
    ASSERT_EQ(::chmod(doc.c_str(), c.mode), 0) << c.what;
    const std::string outcome = c.saver == kRoot
                                    ? test_support::error_of(artifact_save::write_atomic(
                                          doc, bytes_of("new"), std::nullopt))
                                    : save_as(c.saver, c.saver_group, c.saver_groups, doc, "new");
    EXPECT_EQ(outcome, kSaved) << c.what;
    EXPECT_EQ(read_file(doc), "new") << c.what;
    struct stat info {};
    ASSERT_EQ(::stat(doc.c_str(), &info), 0) << c.what;
    EXPECT_EQ(info.st_uid, c.owner_after) << c.what;
    EXPECT_EQ(info.st_gid, c.group_after) << c.what;
    EXPECT_EQ(info.st_mode & 07777, c.mode_after) << c.what << std::oct << ": " << info.st_mode;
    EXPECT_TRUE(leftovers(dir_).empty()) << c.what;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file whose ACL lets its group read and "nobody" write, saved by a user outside its group: the
// ACL goes over with its named entries, but its entry for the owning group, which now names the
// saver's group, gives no more than everybody had.
TEST_F(ArtifactSave, AnAclGivesTheSaversGroupNothingOthersLacked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  using test_support::AclEntry;
  constexpr uid_t kAlice = 60001;
  constexpr gid_t kTeam = 60010, kUsers = 60011;
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  if (const std::string why =
          test_support::why_user_cannot_write_in(kAlice, kUsers, {kUsers}, dir_);
      !why.empty())
    GTEST_SKIP() << why;
  const fs::path doc = dir_ / "team.txt";
  write_file(doc, "old");
  ASSERT_EQ(::chown(doc.c_str(), kAlice, kTeam), 0);
  auto acl = [](std::uint16_t group, std::uint16_t other) {
    return test_support::acl_value({{AclEntry::user_object, 6},
                                    {AclEntry::user, 6, 65534},
                                    {AclEntry::group_object, group},
                                    {AclEntry::mask, 6},
                                    {AclEntry::other, other}});
  };
  ASSERT_EQ(test_support::set_acl(doc, acl(4, 0)), 0);
  EXPECT_EQ(save_as(kAlice, kUsers, {kUsers}, doc, "new"), kSaved);
  EXPECT_EQ(read_file(doc), "new");
  struct stat info {};
  ASSERT_EQ(::stat(doc.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, kUsers);
  EXPECT_EQ(test_support::acl_of(doc), acl(0, 0));
}

// Where the file system keeps no modes (FAT through fusefat answers ENOSYS, others EOPNOTSUPP or
// EPERM), a save goes on with the bits the file system gives; any other refusal still fails it.
TEST_F(ArtifactSave, AFileSystemWithoutModesStillSaves) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", volume.string());
  const fs::path doc = volume / "doc.txt";
  const std::string old_digest = sha256::hex(sha256::digest(std::string_view("old")));
  struct Case {
    int refusal;
    std::optional<std::string> guard;
    std::string error;
  };
  const std::string saved(kSaved);
  const Case cases[] = {
      {ENOSYS, std::nullopt, saved},
      {ENOSYS, old_digest, saved},
      {EOPNOTSUPP, old_digest, saved},
      {EPERM, old_digest, saved},
      {EIO, old_digest, "could not preserve document permissions: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.refusal) + (c.guard ? " guarded" : "");
    write_file(doc, "old");
    ASSERT_EQ(::chmod(doc.c_str(), 0644), 0);
    const ScopedVariable refusal("PENVORA_TEST_MODE_ERROR", std::to_string(c.refusal));
    // The stand-in acts, or this test would prove nothing.
    const fd::UniqueFd probe(::open(doc.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(::fchmod(probe.get(), 0644), 0) << what;
    EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("new"), c.guard)),
              c.error)
        << what;
    EXPECT_EQ(read_file(doc), c.error == saved ? "new" : "old") << what;
    EXPECT_TRUE(leftovers(volume).empty()) << what;
  }
}

// A create-only save whose move fails for another reason than a file at the name fails as an
// unguarded save does, not with a conflict that a retry would meet again: names that the file
// system refuses past the part that the temporary file's name carries, in the words of exfat-fuse
// (ENOENT), ntfs-3g (EINVAL) and fusefat (EPERM).
TEST_F(ArtifactSave, OnlyAFileAtTheNameIsACreateConflict) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", volume.string());
  // The first 100 bytes, which the temporary name carries, are fine; the byte after is not.
  const fs::path doc = volume / (std::string(100, 'a') + "\xff.txt");
  for (const int refusal : {ENOENT, EINVAL, EPERM}) {
    const ScopedVariable answer("PENVORA_TEST_NAME_ERROR", std::to_string(refusal));
    const std::string failure = "could not replace saved document: " + os_error::text(refusal);
    ASSERT_EQ(artifact_save::fingerprint(doc), "missing") << refusal;
    for (const std::optional<std::string>& guard :
         {std::optional<std::string>("missing"), std::optional<std::string>()}) {
      EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("new"), guard)),
                failure)
          << refusal << (guard ? " guarded" : "");
      EXPECT_TRUE(fs::is_empty(volume)) << refusal;
    }
  }
}

// Where a save below the folder of the stand-in file system (which has neither a no-replace rename
// nor hard links) is killed, as a crash at that moment would kill it: on entry to the nth rename,
// or the nth exclusive create of a file, that it makes there.
struct Crash {
  const char* variable;
  int call;
};
// A save that replaces the file, at its move.
constexpr Crash kAtTheMove{"PENVORA_TEST_KILL_AT_RENAME", 1};
// A create-only save, which makes its temporary file, marks it complete once it is synced, claims
// the name with an empty file and renames the marked file over the claim: before the mark, between
// the mark and the claim, and between the claim and the move.
constexpr Crash kBeforeTheMark{"PENVORA_TEST_KILL_AT_RENAME", 1};
constexpr Crash kBeforeTheClaim{"PENVORA_TEST_KILL_AT_CREATE", 2};
constexpr Crash kBeforeTheCreatingMove{"PENVORA_TEST_KILL_AT_RENAME", 2};

// A save of `bytes` to `path` under `guard` in a child process below `volume`, where the stand-in
// acts, killed at `crash`. Fails the test unless the child died so.
void save_killed(const fs::path& volume, const fs::path& path, std::string_view bytes,
                 const std::optional<std::string>& guard, Crash crash) {
  test_support::ChildProcess saver([&] {
    ::setenv("PENVORA_TEST_NO_LINKS_DIR", volume.c_str(), 1);
    ::setenv(crash.variable, std::to_string(crash.call).c_str(), 1);
    (void)artifact_save::write_atomic(path, bytes_of(bytes), guard);
  });
  ASSERT_GT(saver.pid(), 0);
  const int status = saver.reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << path;
}

// A temporary file of `owner` named as the build before this one named them, of a process that
// has ended: the whole process id and only the first 100 bytes of the owner's name.
fs::path earlier_leftover(const fs::path& folder, const std::string& owner) {
  return folder / (".tmpAbCdEf." + std::to_string(test_support::ended_process()) + "." +
                   owner.substr(0, 100));
}

// A temporary file of `owner`, a name of at most 100 bytes, as a save of a process that has ended
// names it: with the digest of the owner's name, and marked complete when `complete`.
fs::path leftover_of_ended_save(const fs::path& folder, const std::string& owner, bool complete) {
  return folder / (std::string(".tmpAbCdEf.") + (complete ? "complete." : "") +
                   std::to_string(test_support::ended_process()) + "-" +
                   sha256::hex(sha256::digest(owner)).substr(0, 16) + "." + owner);
}

// Where the file system has neither a no-replace rename nor hard links, a create-only save claims
// the name with an empty file and renames its temporary file over it; just before the claim it
// marks that file, synced by then, as complete. One killed between the claim and the move leaves
// the empty file at the name and the whole document only in the marked file. The next save of the
// document finishes that move before it looks at the name, so the document is whole at its name
// again and the save meets it as a file changed outside the page: nothing is lost, and a guarded
// save is held to what is there now. A save killed before the claim has left nothing at the name,
// so the next one creates the file and clears what the killed one left. A file named as earlier
// builds named them carries no mark, so it is never taken for the document: the next save meets
// the empty file and clears the leftover.
TEST_F(ArtifactSave, ACreateOnlySaveKilledAtAnyStepLeavesTheNextSaveAWholeDocumentOrNone) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const fs::path doc = volume / "report.txt";
  const std::string whole = "the whole document";
  const std::string empty_digest = sha256::hex(sha256::digest(std::string_view()));
  const std::string whole_digest = sha256::hex(sha256::digest(std::string_view(whole)));
  const std::string saved(kSaved);
  const std::string conflict(artifact_save::kChangedOnDisk);
  enum class Leftover { as_left, earlier_naming };
  struct Case {
    const char* what;
    Crash crash;
    Leftover leftover;
    std::optional<std::string> guard;
    std::string answer;
    std::string content;  // the document's afterwards
  };
  const Case cases[] = {
      {"before the mark, create only again", kBeforeTheMark, Leftover::as_left, "missing", saved,
       "next"},
      {"between the mark and the claim, create only again", kBeforeTheClaim, Leftover::as_left,
       "missing", saved, "next"},
      {"after the claim, create only again", kBeforeTheCreatingMove, Leftover::as_left, "missing",
       conflict, whole},
      {"after the claim, under the digest of what was to be saved", kBeforeTheCreatingMove,
       Leftover::as_left, whole_digest, saved, "next"},
      {"after the claim, the overwrite under the empty file's fingerprint", kBeforeTheCreatingMove,
       Leftover::as_left, empty_digest, conflict, whole},
      {"after the claim, without a guard", kBeforeTheCreatingMove, Leftover::as_left, std::nullopt,
       saved, "next"},
      {"earlier naming, create only again", kBeforeTheCreatingMove, Leftover::earlier_naming,
       "missing", conflict, ""},
      {"earlier naming, under the digest of what was to be saved", kBeforeTheCreatingMove,
       Leftover::earlier_naming, whole_digest, conflict, ""},
      {"earlier naming, the overwrite under the empty file's fingerprint", kBeforeTheCreatingMove,
       Leftover::earlier_naming, empty_digest, saved, "next"},
      {"earlier naming, without a guard", kBeforeTheCreatingMove, Leftover::earlier_naming,
       std::nullopt, saved, "next"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(volume)) fs::remove(entry.path());
    save_killed(volume, doc, whole, "missing", c.crash);
    // What the page's next fingerprint sees, and where the document is.
    const bool claimed = c.crash.call == kBeforeTheCreatingMove.call &&
                         std::string_view(c.crash.variable) == kBeforeTheCreatingMove.variable;
    ASSERT_EQ(artifact_save::fingerprint(doc), claimed ? empty_digest : "missing") << c.what;
    auto left = leftovers(volume);
    ASSERT_EQ(left.size(), 1u) << c.what;
    ASSERT_EQ(read_file(volume / left.front()), whole) << c.what;
    if (c.leftover == Leftover::earlier_naming)
      fs::rename(volume / left.front(), earlier_leftover(volume, doc.filename()));

    const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", volume.string());
    EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("next"), c.guard)),
              c.answer)
        << c.what;
    EXPECT_EQ(read_file(doc), c.content) << c.what;
    EXPECT_TRUE(leftovers(volume).empty()) << c.what;
  }
}

// The rights of a document that a test gives it and then expects it to keep: mode 0660 with an
// access ACL that lets "nobody" write too, and where this process may, another user and group.
struct Rights {
  uid_t owner;
  gid_t group;
  std::string acl;
};

Rights give_rights(const fs::path& path) {
  using test_support::AclEntry;
  Rights rights{::geteuid(), ::getegid(),
                test_support::acl_value({{AclEntry::user_object, 6},
                                         {AclEntry::user, 6, 65534},
                                         {AclEntry::group_object, 6},
                                         {AclEntry::mask, 6},
                                         {AclEntry::other, 0}})};
  if (::geteuid() == 0) {
    rights.owner = 60001;
    rights.group = 60010;
    EXPECT_EQ(::chown(path.c_str(), rights.owner, rights.group), 0) << path;
  }
  EXPECT_EQ(test_support::set_acl(path, rights.acl), 0) << path;
  return rights;
}

void expect_rights(const fs::path& path, const Rights& rights, const std::string& what) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0) << what;
  EXPECT_EQ(info.st_uid, rights.owner) << what;
  EXPECT_EQ(info.st_gid, rights.group) << what;
  EXPECT_EQ(info.st_mode & 07777, 0660u) << what << std::oct << ": " << info.st_mode;
  EXPECT_EQ(test_support::acl_of(path), rights.acl) << what;
}

// An empty document is not only the empty file with which a create-only save claims a new name: a
// new blank document, or one the user cleared, is one as well. A leftover of an ended process
// beside it is the document's only copy only where its create-only save marked it complete; any
// other (an overwrite save's, killed while it wrote or before its first byte or at its move, or one
// named as earlier builds named them) is removed and never moved over the document, whatever the
// document holds. The save then goes on as over any empty file: it answers with its own bytes, and
// the document keeps its owner, group, mode and ACL.
TEST_F(ArtifactSave, AnEmptyDocumentNeverTakesALeftoverThatIsNotACompleteCopy) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const fs::path doc = volume / "report.txt";
  const std::string empty_digest = sha256::hex(sha256::digest(std::string_view()));
  const std::string saved(kSaved);
  enum class Before { cut_short, empty, killed_overwrite, emptied_after_killed_overwrite, earlier };
  struct Case {
    const char* what;
    Before before;
  };
  const Case cases[] = {
      {"a leftover cut short while it was written", Before::cut_short},
      {"an empty leftover", Before::empty},
      {"the whole leftover of an overwrite save killed at its move", Before::killed_overwrite},
      {"emptied by the user after an overwrite save was killed at its move",
       Before::emptied_after_killed_overwrite},
      {"a leftover named as earlier builds named them", Before::earlier},
  };
  for (const auto& c : cases) {
    for (const std::optional<std::string>& guard :
         {std::optional<std::string>(empty_digest), std::optional<std::string>()}) {
      const std::string what = std::string(c.what) + (guard ? ", guarded" : ", without a guard");
      for (const auto& entry : fs::directory_iterator(volume)) fs::remove(entry.path());
      write_file(doc, c.before == Before::emptied_after_killed_overwrite ? "the old document" : "");
      const Rights rights = give_rights(doc);
      switch (c.before) {
        case Before::cut_short:
          write_file(leftover_of_ended_save(volume, "report.txt", false), "the killed sa");
          break;
        case Before::empty:
          write_file(leftover_of_ended_save(volume, "report.txt", false), "");
          break;
        case Before::killed_overwrite:
          save_killed(volume, doc, "the killed save", empty_digest, kAtTheMove);
          break;
        case Before::emptied_after_killed_overwrite:
          save_killed(volume, doc, "the killed save", std::nullopt, kAtTheMove);
          ASSERT_EQ(::truncate(doc.c_str(), 0), 0) << what;
          break;
        case Before::earlier:
          write_file(earlier_leftover(volume, "report.txt"), "the killed save");
          break;
      }
      ASSERT_EQ(leftovers(volume).size(), 1u) << what;
      ASSERT_EQ(artifact_save::fingerprint(doc), empty_digest) << what;

      EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("new"), guard)),
                saved)
          << what;
      EXPECT_EQ(read_file(doc), "new") << what;
      expect_rights(doc, rights, what);
      EXPECT_TRUE(leftovers(volume).empty()) << what;
    }
  }
}

// Several complete copies beside the empty file, as two create-only saves killed after their claims
// at once could leave: which of them the file at the name is waiting for cannot be told, so the
// next save moves none of them and removes none; a leftover without the mark goes as always, and
// the save goes on as over any empty file.
TEST_F(ArtifactSave, OfSeveralCompleteCopiesBesideAnEmptyFileNoneIsTakenOrRemoved) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const fs::path doc = volume / "report.txt";
  const std::string empty_digest = sha256::hex(sha256::digest(std::string_view()));
  save_killed(volume, doc, "the whole document", "missing", kBeforeTheCreatingMove);
  const fs::path other = leftover_of_ended_save(volume, doc.filename(), true);
  write_file(other, "another whole document");
  write_file(earlier_leftover(volume, doc.filename()), "an earlier one");
  ASSERT_EQ(leftovers(volume).size(), 3u);
  auto complete = leftovers(volume);
  std::erase_if(complete,
                [](const std::string& name) { return name.substr(10, 10) != ".complete."; });
  ASSERT_EQ(complete.size(), 2u);
  const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", volume.string());
  EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("next"), "missing")),
            artifact_save::kChangedOnDisk);
  EXPECT_EQ(
      test_support::error_of(artifact_save::write_atomic(doc, bytes_of("next"), empty_digest)),
      kSaved);
  EXPECT_EQ(read_file(doc), "next");
  auto after = leftovers(volume);
  std::sort(complete.begin(), complete.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, complete);
  EXPECT_EQ(read_file(other), "another whole document");
}

// A file system with less free space than two copies of the document: a temporary file that a
// killed save left would leave too little for the next save's own. A save first removes the ones of
// processes that have ended, whichever way they are named, so the document can be saved again.
TEST_F(ArtifactSave, ALeftoverTakesNoSpaceTheNextSaveNeeds) {
  const fs::path volume = dir_ / "small";
  fs::create_directories(volume);
  // 16 pages: the document takes 6, a leftover 6 more, and the next save's temporary file 6.
  if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << os_error::last();
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const fs::path doc = volume / "report.txt";
  const std::string first(24 * 1024, 'a'), second(24 * 1024, 'b'), third(24 * 1024, 'c');
  const std::string first_digest = sha256::hex(sha256::digest(std::string_view(first)));
  struct Case {
    const char* what;
    bool earlier_naming;
    std::optional<std::string> guard;
  };
  const Case cases[] = {
      {"without a guard", false, std::nullopt},
      {"under the current digest", false, first_digest},
      {"earlier naming, without a guard", true, std::nullopt},
      {"earlier naming, under the current digest", true, first_digest},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(volume)) fs::remove(entry.path());
    write_file(doc, first);
    save_killed(volume, doc, second, std::nullopt, kAtTheMove);
    auto left = leftovers(volume);
    ASSERT_EQ(left.size(), 1u) << c.what;
    ASSERT_EQ(read_file(volume / left.front()), second) << c.what;
    if (c.earlier_naming) fs::rename(volume / left.front(), earlier_leftover(volume, "report.txt"));
    EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of(third), c.guard)),
              kSaved)
        << c.what;
    EXPECT_EQ(read_file(doc), third) << c.what;
    EXPECT_TRUE(leftovers(volume).empty()) << c.what;
  }
}

// Names that share their first 100 bytes, which is all of a name that a temporary file carries: a
// save of one document never takes another's leftover for its own. Where a create-only save of the
// first was killed after claiming its name, its whole content stays through saves of the second,
// and the next save of the first finishes its move. A leftover named as the build before named
// them, whose cut name cannot tell the two apart, is left alone by both.
TEST_F(ArtifactSave, ALeftoverIsOnlyEverTakenForItsOwnDocument) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  const std::string shared(100, 'n');
  const fs::path first = volume / (shared + "-first.txt");
  // As long as a name may be: 255 bytes.
  const fs::path second = volume / (shared + std::string(255 - 100 - 4, 's') + ".txt");
  const std::string whole = "the first document";
  const std::string saved(kSaved);
  const std::string conflict(artifact_save::kChangedOnDisk);
  for (const std::optional<std::string>& guard :
       {std::optional<std::string>("missing"), std::optional<std::string>()}) {
    const std::string what = guard ? "create only" : "without a guard";
    for (const auto& entry : fs::directory_iterator(volume)) fs::remove(entry.path());
    save_killed(volume, first, whole, "missing", kBeforeTheCreatingMove);
    const auto left = leftovers(volume);
    ASSERT_EQ(left.size(), 1u) << what;
    const fs::path ambiguous = earlier_leftover(volume, first.filename());
    write_file(ambiguous, "an earlier one");

    const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", volume.string());
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(second, bytes_of("2"), guard)),
                guard && again ? conflict : saved)
          << what;
      EXPECT_EQ(read_file(second), "2") << what;
      EXPECT_EQ(read_file(first), "") << what;
      EXPECT_EQ(read_file(volume / left.front()), whole) << what;
    }
    EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(first, bytes_of("1"), "missing")),
              conflict)
        << what;
    EXPECT_EQ(read_file(first), whole) << what;
    EXPECT_FALSE(fs::exists(volume / left.front())) << what;
    EXPECT_EQ(read_file(ambiguous), "an earlier one") << what;
  }
}

// Runs `command` through the shell, its output discarded; true when it ended with status 0.
bool ran(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An NTFS volume as desktops mount one: ntfs-3g with the option windows_names, which refuses the
// names Windows refuses (among them those that end in a space or a dot), made in an image file and
// mounted at `at` for as long as this lives. Where this machine cannot mount it, `why_not` says
// why.
class WindowsNamesVolume {
 public:
  WindowsNamesVolume(const fs::path& image, const fs::path& at) : at_(at) {
    if (::geteuid() != 0) {
      why_not_ = "needs root to mount a FUSE file system";
    } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "no /dev/fuse here";
    } else if (!ran("command -v mkntfs") || !ran("command -v ntfs-3g")) {
      why_not_ = "ntfs-3g is not installed (mkntfs, ntfs-3g)";
    } else if (!ran("truncate -s 16M '" + image.string() + "'") ||
               !ran("mkntfs -F -q -Q '" + image.string() + "'")) {
      why_not_ = "mkntfs cannot make a volume here";
    } else if (fs::create_directories(at);
               !ran("ntfs-3g -o windows_names '" + image.string() + "' '" + at.string() + "'")) {
      why_not_ = "ntfs-3g cannot mount a volume here";
    } else {
      mounted_ = true;
    }
  }
  WindowsNamesVolume(const WindowsNamesVolume&) = delete;
  WindowsNamesVolume& operator=(const WindowsNamesVolume&) = delete;
  ~WindowsNamesVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

// A temporary name carries the first 100 bytes of the document's name. NTFS mounted with
// windows_names refuses a name that ends in a space or a dot, so where that cut ends in one, the
// temporary name must not, or no save of the document could make its temporary file there: created
// only, replaced under its fingerprint, and replaced without a guard, each save lands. On ntfs-3g
// itself where this machine can mount it, and on the stand-in file system refusing such names as
// ntfs-3g does (EINVAL).
TEST_F(ArtifactSave, ALongNameWhoseCutEndsInASpaceOrADotSavesWhereWindowsNamesHold) {
  const std::string names[] = {
      std::string(99, 'n') + " space.txt",
      std::string(99, 'n') + ".dot.txt",
      std::string(98, 'n') + ". both.txt",
  };
  const fs::path stand_in_volume = dir_ / "stand-in";
  fs::create_directories(stand_in_volume);
  const WindowsNamesVolume ntfs(dir_ / "ntfs.img", dir_ / "ntfs");
  std::vector<fs::path> volumes = {stand_in_volume};
  if (ntfs.why_not().empty()) volumes.push_back(dir_ / "ntfs");
  const ScopedVariable stand_in("PENVORA_TEST_NO_LINKS_DIR", stand_in_volume.string());
  const ScopedVariable windows_names("PENVORA_TEST_WINDOWS_NAMES", "1");
  const ScopedVariable refusal("PENVORA_TEST_NAME_ERROR", std::to_string(EINVAL));
  // Both refuse what they should, or this test would prove nothing.
  for (const auto& volume : volumes) {
    const fs::path refused = volume / (std::string(99, 'n') + " ");
    const fd::UniqueFd made(
        ::openat(AT_FDCWD, refused.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_FALSE(made) << volume;
    EXPECT_EQ(errno, EINVAL) << volume;
  }
  for (const auto& volume : volumes) {
    for (const auto& name : names) {
      const fs::path doc = volume / name;
      const std::string what = volume.filename().string() + ": " + name;
      EXPECT_EQ(
          test_support::error_of(artifact_save::write_atomic(doc, bytes_of("one"), "missing")),
          kSaved)
          << what;
      EXPECT_EQ(read_file(doc), "one") << what;
      const std::string current = sha256::hex(sha256::digest(std::string_view("one")));
      EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("two"), current)),
                kSaved)
          << what;
      EXPECT_EQ(read_file(doc), "two") << what;
      EXPECT_EQ(
          test_support::error_of(artifact_save::write_atomic(doc, bytes_of("three"), std::nullopt)),
          kSaved)
          << what;
      EXPECT_EQ(read_file(doc), "three") << what;
      EXPECT_TRUE(leftovers(volume).empty()) << what;
    }
  }
  if (!ntfs.why_not().empty()) GTEST_SKIP() << ntfs.why_not();
}

// A test that the test run ends at its time-out is killed; the writer of its kill loop, a
// grandchild here, must end with it rather than go on saving.
TEST_F(ArtifactSave, AKillLoopsWriterEndsWithItsTest) {
  const fs::path doc = dir_ / "report.txt";
  int writers[2];
  ASSERT_EQ(::pipe2(writers, O_CLOEXEC), 0);
  const fd::UniqueFd from_writer(writers[0]), to_test(writers[1]);
  test_support::ChildProcess test([&] {
    test_support::kill_repeatedly(
        1, std::chrono::hours(24 * 365),
        [&] {
          const pid_t self = ::getpid();
          (void)::write(to_test.get(), &self, sizeof self);
          for (;;) (void)artifact_save::write_atomic(doc, bytes_of("x"), std::nullopt);
        },
        [](int) {});
  });
  ASSERT_GT(test.pid(), 0);
  pid_t writer = 0;
  ASSERT_EQ(::read(from_writer.get(), &writer, sizeof writer), static_cast<ssize_t>(sizeof writer));
  const fd::UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, writer, 0)));
  ASSERT_TRUE(watched) << os_error::last();
  // The time-out.
  const int status = test.kill_and_reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  // The system has sent the writer its signal by the time its parent could be reaped; the limit
  // only keeps a writer that goes on from holding the run.
  pollfd ended{watched.get(), POLLIN, 0};
  const bool gone = ::poll(&ended, 1, static_cast<int>(test_support::kStepLimit.count())) == 1;
  EXPECT_TRUE(gone) << "the writer goes on saving";
  if (!gone) ::syscall(SYS_pidfd_send_signal, watched.get(), SIGKILL, nullptr, 0);
}

// A link at the name that leads to nothing: the fingerprint follows it and says "missing", and a
// save under that fingerprint replaces the link with the file, as every save replaces a link at
// its name; the place the link led to stays empty. A link to a file is a file there. Where the
// folder does not let the saver replace the link (a sticky folder where it is another user's, an
// append-only folder), the save fails as an unguarded one does: no conflict that the page's
// "overwrite" would only meet again.
TEST_F(ArtifactSave, ALinkToNothingIsNoFileForTheGuardAndTheMove) {
  constexpr uid_t kAlice = 60001, kBob = 60002;
  constexpr gid_t kTeam = 60010;
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  // A folder the team may write in, where only an entry's owner may remove or replace it. Not
  // one everybody may write in, where a system that protects links would keep the fingerprint
  // from following another user's link at all.
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 0, kTeam), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 01775), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  write_file(dir_ / "there.txt", "old");
  const std::string saved(kSaved);
  const std::string conflict(artifact_save::kChangedOnDisk);
  const std::string refused =
      "could not replace saved document: Operation not permitted (os error 1)";
  struct Case {
    const char* what;
    fs::path folder;
    fs::path target;
    bool no_links_fs;      // the move claims the name by an exclusive create there
    bool replace_refused;  // the stand-in refuses to rename over the link (EPERM)
    bool other_users;      // the link is Alice's and Bob of the team saves; else this process
    std::string answer;
  };
  const Case cases[] = {
      {"to a missing file", dir_, dir_ / "gone.txt", false, false, false, saved},
      {"into a missing folder", dir_, dir_ / "gone" / "doc.txt", false, false, false, saved},
      {"to a missing file, without renames that refuse", volume, dir_ / "gone.txt", true, false,
       false, saved},
      {"to a file", dir_, dir_ / "there.txt", false, false, false, conflict},
      {"to a missing file, in a folder that keeps the link", volume, dir_ / "gone.txt", true, true,
       false, refused},
      {"another user's, in a sticky folder", shared, dir_ / "gone.txt", false, false, true,
       refused},
  };
  // Only root makes files of other users, and a folder above this test's may keep them out: the
  // rows of other users are then skipped.
  const std::string others_skipped =
      ::geteuid() != 0 ? "needs root to make files of other users"
                       : test_support::why_user_cannot_write_in(kBob, kBob, {kTeam}, shared);
  for (const auto& c : cases) {
    if (c.other_users && !others_skipped.empty()) continue;
    const fs::path link = c.folder / "link.txt";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    if (c.other_users) {
      ASSERT_EQ(::lchown(link.c_str(), kAlice, kAlice), 0) << c.what;
    }
    const bool leads_somewhere = fs::exists(c.target);
    std::optional<ScopedVariable> stand_in, refusal;
    if (c.no_links_fs) stand_in.emplace("PENVORA_TEST_NO_LINKS_DIR", volume.string());
    if (c.replace_refused) refusal.emplace("PENVORA_TEST_REPLACE_ERROR", std::to_string(EPERM));
    const auto current = artifact_save::fingerprint(link);
    ASSERT_TRUE(current) << c.what;
    EXPECT_EQ(*current == "missing", !leads_somewhere) << c.what;
    // The page's own "replace" answer: a create-only save under what was just fetched, here.
    const auto save = [&] {
      return test_support::error_of(artifact_save::write_atomic(link, bytes_of("new"), "missing"));
    };
    EXPECT_EQ(c.other_users ? test_support::as_user(kBob, kBob, {kTeam}, save) : save(), c.answer)
        << c.what;
    EXPECT_EQ(fs::is_symlink(link), c.answer != saved) << c.what;
    EXPECT_EQ(read_file(link), c.answer == saved ? "new" : leads_somewhere ? "old" : "") << c.what;
    EXPECT_EQ(fs::exists(c.target), leads_somewhere) << c.what;
    EXPECT_TRUE(leftovers(c.folder).empty()) << c.what;
  }
  if (!others_skipped.empty()) GTEST_SKIP() << others_skipped;
}

// Another program holds a lease on the file and does not give it back. The guarded save runs on
// the thread that serves the windows, so it must not wait for the system to take the lease away:
// it answers at once that another program holds the file, and the file stays as it was.
TEST_F(ArtifactSave, AGuardedSaveOfAFileUnderAnotherProgramsLeaseAnswersAtOnce) {
  if (!test_support::leases_enabled()) GTEST_SKIP() << "file leases are disabled here";
  const fs::path doc = dir_ / "doc.txt";
  write_file(doc, "old");
  const std::string old_digest = sha256::hex(sha256::digest(std::string_view("old")));
  const std::string held =
      "could not inspect document: " + std::string(fd::kHeldByAnotherProgramText);
  {
    const test_support::LeaseHolder holder(doc);
    ASSERT_TRUE(holder.held());
    for (const std::string& guard : {old_digest, std::string("missing")}) {
      EXPECT_EQ(test_support::error_of(artifact_save::write_atomic(doc, bytes_of("new"), guard)),
                held)
          << guard;
      EXPECT_TRUE(leftovers(dir_).empty()) << guard;
    }
  }
  // Read once the holder is gone: the read would wait for the lease as well.
  EXPECT_EQ(read_file(doc), "old");
}

}  // namespace
