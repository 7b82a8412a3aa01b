#include "host/artifact_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "common/sha256.h"
#include "support/acl.h"
#include "support/expected.h"
#include "support/fifo.h"
#include "support/files.h"
#include "support/kill_loop.h"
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

}  // namespace
