#include "common/file_paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/sha256.h"
#include "support/files.h"
#include "support/kill_loop.h"
#include "support/temp_dir.h"

// fdopendir as this test program sees it: the C library's, unless a test makes it fail as it does
// when memory runs out. The program's own definition takes the place of the library's for the
// code linked into it.
// It also notes the descriptor flags of the last descriptor it was given.
namespace {
std::atomic<bool> fail_fdopendir{false};
std::atomic<int> fdopendir_fd_flags{-1};
}  // namespace

extern "C" DIR* fdopendir(int fd) {
  fdopendir_fd_flags = ::fcntl(fd, F_GETFD);
  if (fail_fdopendir) {
    errno = ENOMEM;
    return nullptr;
  }
  static const auto real = reinterpret_cast<DIR* (*)(int)>(::dlsym(RTLD_NEXT, "fdopendir"));
  return real(fd);
}

// fsync, renameat2 and linkat as this test program sees them: the C library's, unless a test
// makes the sync of a directory fail (as it does for a directory the user may write but not read,
// which root opens anyway), or makes the file system one without a no-replace rename and without
// hard links, as FAT, exFAT and many FUSE file systems are. A test may also have fsync note what a
// directory held when it was synced, which is what a power loss right after can no longer undo.
namespace {
std::atomic<bool> fail_directory_fsync{false};
std::atomic<bool> no_noreplace_nor_links{false};
std::atomic<bool> note_directory_syncs{false};
std::vector<std::vector<std::string>> synced_listings;
template <class Function>
Function* real_function(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  struct stat info {};
  const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  if (fail_directory_fsync && directory) {
    errno = EIO;
    return -1;
  }
  if (note_directory_syncs && directory) {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd/" + std::to_string(fd)))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    synced_listings.push_back(std::move(names));
  }
  static const auto real = real_function<int(int)>("fsync");
  return real(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if (no_noreplace_nor_links && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  static const auto real =
      real_function<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (no_noreplace_nor_links) {
    errno = EPERM;
    return -1;
  }
  static const auto real = real_function<int(int, const char*, int, const char*, int)>("linkat");
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

namespace fs = std::filesystem;

// The folder a write in `dir` works in.
file_paths::Folder folder_of(const fs::path& dir) {
  auto folder = file_paths::Folder::open(dir.string());
  EXPECT_TRUE(folder) << dir;
  return std::move(*folder);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One splitter and one lexical normaliser serve every comparison of paths by components.
TEST(FilePathsComponents, SplitAndNormalise) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string_view path;
    Parts split;
    std::string_view normal;
  } cases[] = {
      {"", {}, ""},
      {"/", {"/"}, "/"},
      {"/a//b/./c/", {"/", "a", "b", "c"}, "/a/b/c"},
      {"/a/b/../c", {"/", "a", "b", "..", "c"}, "/a/c"},
      {"/../../etc/passwd", {"/", "..", "..", "etc", "passwd"}, "/etc/passwd"},
      {"/a/b/..", {"/", "a", "b", ".."}, "/a"},
      {"/a/..b/.../c", {"/", "a", "..b", "...", "c"}, "/a/..b/.../c"},
      {"a/./b", {"a", "b"}, "a/b"},
      {"./a/..", {".", "a", ".."}, "."},
      {"../a/../../b", {"..", "a", "..", "..", "b"}, "../../b"},
      {"a/..", {"a", ".."}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_paths::components(c.path), c.split) << c.path;
    EXPECT_EQ(file_paths::lexically_normal(c.path), c.normal) << c.path;
  }
  EXPECT_TRUE(file_paths::starts_with("/r/sessions//a/", "/r/sessions"));
  EXPECT_TRUE(file_paths::starts_with("/r/sessions", "/r/sessions/"));
  EXPECT_FALSE(file_paths::starts_with("/r/sessionsx/a", "/r/sessions"));
  EXPECT_FALSE(file_paths::starts_with("/r", "/r/sessions"));
  EXPECT_FALSE(file_paths::starts_with("r/sessions/a", "/r/sessions"));
}

// A ".." is taken from wherever the names before it led, as the kernel takes it: a real folder's
// name goes, a link's target is followed first, and what cannot be followed is an error.
TEST(FilePathsComponents, ParentReferencesResolveAsTheKernelResolvesThem) {
  test_support::TempDir temp{"resolve-parents"};
  const std::string base = temp.path().string();
  fs::create_directories(temp / "docs" / "sub");
  fs::create_directories(temp / "elsewhere" / "deep");
  fs::create_directory_symlink(temp / "elsewhere" / "deep", temp / "docs" / "L");
  fs::create_directory_symlink(temp / "docs" / "L", temp / "docs" / "LL");
  std::ofstream(temp / "docs" / "doc.txt") << "x";
  fs::create_symlink(temp / "docs" / "doc.txt", temp / "docs" / "file-link");

  struct Case {
    std::string path;
    std::expected<std::string, int> reached;
  };
  const Case cases[] = {
      // Without "..", the path is answered exactly as written.
      {base + "/docs//./L/doc.txt/", base + "/docs//./L/doc.txt/"},
      {base + "/docs/sub/../doc.txt", base + "/docs/doc.txt"},
      {base + "/docs/./sub//../sub/../doc.txt", base + "/docs/doc.txt"},
      {base + "/docs/L/../doc.txt", base + "/elsewhere/doc.txt"},
      {base + "/docs/LL/../../x", base + "/x"},
      // A path that ends as a directory keeps saying so: the kernel answers "Not a directory"
      // for a file there, and "new.txt/" never creates a file.
      {base + "/docs/L/../deep/../../docs/sub/..", base + "/docs/"},
      {base + "/docs/sub/../doc.txt/", base + "/docs/doc.txt/"},
      {base + "/docs/sub/../new.txt/", base + "/docs/new.txt/"},
      {base + "/docs/sub/../doc.txt/.", base + "/docs/doc.txt/"},
      {base + "/docs/sub/../sub//./", base + "/docs/sub/"},
      {base + "/docs/..", base + "/"},
      {"/..", "/"},
      {"/../" + base.substr(1) + "/docs/sub/../doc.txt", base + "/docs/doc.txt"},
      {base + "/docs/x/y/../../doc.txt", std::unexpected(ENOENT)},
      {base + "/docs/doc.txt/../doc.txt", std::unexpected(ENOTDIR)},
      {base + "/docs/file-link/../doc.txt", std::unexpected(ENOTDIR)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_paths::resolve_parent_references(c.path), c.reached) << c.path;

  // A relative path is taken from the working directory; one that folds away whole is ".".
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  const Case relative[] = {
      {"docs/..", std::string(".")},
      {"docs/sub/../..", std::string(".")},
      {"docs/sub/../../", std::string(".")},
      {"docs/sub/../doc.txt/", std::string("docs/doc.txt/")},
      {"docs/sub/../doc.txt", std::string("docs/doc.txt")},
  };
  for (const Case& c : relative)
    EXPECT_EQ(file_paths::resolve_parent_references(c.path), c.reached) << c.path;
  fs::current_path(before);
}

TEST(FilePathsTempFile, NameSaysWhoseItIs) {
  test_support::TempDir dir("file-paths");
  const std::string pid = std::to_string(::getpid());
  const std::string long_owner(300, 'n');
  // 34 three-byte characters and ".txt": the 100th byte is the first of the 34th character, which
  // stays out whole (file systems that keep names as UTF-16 refuse half a character).
  std::string wide_owner, wide_tail;
  for (int i = 0; i < 34; ++i) wide_owner += "\xE6\x96\x87";
  wide_tail = wide_owner.substr(0, 99);
  wide_owner += ".txt";
  // Names whose 100th byte is a space or a dot: the cut goes without the spaces and dots it ends
  // in, which a file system that keeps Windows' rules refuses at the end of a name; where nothing
  // is left of it, the name ends with the digest.
  const std::string space_owner = std::string(99, 'n') + " space.txt";
  const std::string dots_owner = std::string(97, 'n') + " .. dots.txt";
  const std::string blank_owner = std::string(100, ' ') + "x.txt";
  // The process, the first 16 digits of the digest of the whole name, and the name's first bytes.
  const auto writer = [&pid](const std::string& owner) {
    return "." + pid + "-" + sha256::hex(sha256::digest(owner)).substr(0, 16) + ".";
  };
  struct Case {
    std::string owner;
    std::string suffix;  // what follows ".tmp" and the six random characters
  } cases[] = {
      {"", ""},
      {"report.odt", writer("report.odt") + "report.odt"},
      {long_owner, writer(long_owner) + std::string(file_paths::kOwnerNameBytes, 'n')},
      {wide_owner, writer(wide_owner) + wide_tail},
      {space_owner, writer(space_owner) + std::string(99, 'n')},
      {dots_owner, writer(dots_owner) + std::string(97, 'n')},
      {blank_owner, writer(blank_owner).substr(0, writer(blank_owner).size() - 1)},
  };
  for (const Case& c : cases) {
    auto made = file_paths::create_temp_file(folder_of(dir.path()), c.owner);
    ASSERT_TRUE(made) << made.error().code;
    const std::string name = fs::path(made->path).filename();
    ASSERT_EQ(name.size(), 10 + c.suffix.size()) << name;
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.begin() + 10, [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << name;
    EXPECT_EQ(name.substr(10), c.suffix);
    EXPECT_FALSE(name.ends_with(' ') || name.ends_with('.')) << name;
    // The name is the owner's own: a later write of the same file knows it again, and one of a
    // file whose name begins with the same bytes does not.
    if (!c.owner.empty()) {
      EXPECT_EQ(file_paths::temp_file_state(name, c.owner), file_paths::TempFileState::live);
      EXPECT_EQ(file_paths::temp_file_state(name, c.owner + "x"),
                file_paths::TempFileState::not_temp);
    }
    fs::remove(made->path);
  }
}

TEST(FilePathsTempFile, OnlyStaleFilesOfTheOwnerAreRemoved) {
  test_support::TempDir dir("file-paths");
  const std::string gone = std::to_string(test_support::ended_process());
  const std::string running = std::to_string(::getpid());
  const std::string digest = sha256::hex(sha256::digest(std::string_view("doc.odt"))).substr(0, 16);
  const std::string other = sha256::hex(sha256::digest(std::string_view("doc.odt2"))).substr(0, 16);
  const std::vector<std::string> kept = {
      ".tmpAbCdEf." + running + ".doc.odt",  // a write that may still be under way
      ".tmpAbCdEf." + running + "-" + digest + ".doc.odt",
      ".tmpAbCdEf." + gone + "-" + other + ".doc.odt",  // another document's digest
      ".tmpAbCdEf." + gone + ".other.odt",              // another document's
      ".tmpAbCdEf",                                     // nobody's in particular
      ".tmpAbCdEf." + gone + "x.doc.odt",               // not a process id
      ".tmpAbC." + gone + ".doc.odt",                   // too few random characters
      "doc.odt",
  };
  const std::vector<std::string> removed = {
      ".tmpAbCdEf." + gone + ".doc.odt",
      ".tmp123456." + gone + ".doc.odt",
      ".tmpAbCdEf." + gone + "-" + digest + ".doc.odt",
  };
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  for (const auto& name : removed) std::ofstream(dir / name) << "x";

  using file_paths::TempFileState;
  EXPECT_EQ(file_paths::temp_file_state(kept[0], "doc.odt"), TempFileState::live);
  EXPECT_EQ(file_paths::temp_file_state(removed[0], "doc.odt"), TempFileState::stale);
  EXPECT_EQ(file_paths::temp_file_state(kept[1], "doc.odt"), TempFileState::live);
  for (const auto& name : std::vector(kept.begin() + 2, kept.end())) {
    EXPECT_EQ(file_paths::temp_file_state(name, "doc.odt"), TempFileState::not_temp) << name;
  }
  EXPECT_EQ(file_paths::temp_file_state(removed[0], ""), TempFileState::not_temp);

  file_paths::remove_stale_temp_files(folder_of(dir.path()), "doc.odt");
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// A name is a temporary file of exactly one owner, however it was made: as this build makes it
// (the cut of the owner's name without the spaces and dots it ends in), as the build before made it
// (the cut as it was), marked complete by a create-only move, or from before names carried the
// digest. Two owners that share the cut, or the cut without its spaces and dots, are told apart by
// the digest.
TEST(FilePathsTempFile, EveryFormOfANameBelongsToItsOwnOwnerAlone) {
  const std::string gone = std::to_string(test_support::ended_process());
  const auto digest = [](const std::string& owner) {
    return sha256::hex(sha256::digest(owner)).substr(0, 16);
  };
  const std::string space = std::string(99, 'n') + " a.txt";  // its cut ends in a space
  const std::string space_twin = std::string(99, 'n') + " b.txt";
  const std::string bare(99, 'n');  // its whole name is the other's cut, trimmed
  const std::string dot = std::string(99, 'n') + ".d.txt";
  const std::string blank = std::string(100, ' ') + "x.txt";
  using file_paths::TempFileState;
  struct Case {
    std::string name;
    std::string owner;
    TempFileState state;
  } cases[] = {
      {".tmpAbCdEf." + gone + "-" + digest(space) + "." + std::string(99, 'n'), space,
       TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(space) + "." + std::string(99, 'n') + " ", space,
       TempFileState::stale},
      {".tmpAbCdEf.complete." + gone + "-" + digest(space) + "." + std::string(99, 'n'), space,
       TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(space) + "." + std::string(99, 'n'), space_twin,
       TempFileState::not_temp},
      {".tmpAbCdEf." + gone + "-" + digest(space) + "." + std::string(99, 'n'), bare,
       TempFileState::not_temp},
      {".tmpAbCdEf." + gone + "-" + digest(space) + "." + std::string(99, 'n') + " ", space_twin,
       TempFileState::not_temp},
      {".tmpAbCdEf." + gone + "-" + digest(bare) + "." + std::string(99, 'n'), bare,
       TempFileState::stale},
      // Only the cut as it is, or without its spaces and dots: nothing else of it.
      {".tmpAbCdEf." + gone + "-" + digest(bare) + "." + std::string(98, 'n'), bare,
       TempFileState::not_temp},
      {".tmpAbCdEf." + gone + "-" + digest(dot) + "." + std::string(99, 'n'), dot,
       TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(dot) + "." + std::string(99, 'n') + ".", dot,
       TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(blank), blank, TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(blank) + "." + std::string(100, ' '), blank,
       TempFileState::stale},
      {".tmpAbCdEf." + gone + "-" + digest(blank) + ".", blank, TempFileState::not_temp},
      {".tmpAbCdEf.complete." + gone + "-" + digest("doc.odt") + ".doc.odt", "doc.odt",
       TempFileState::stale},
      {".tmpAbCdEf.complete." + std::to_string(::getpid()) + "-" + digest("doc.odt") + ".doc.odt",
       "doc.odt", TempFileState::live},
      {".tmpAbCdEf.complete." + gone + "-" + digest("doc.odt") + ".doc.odt", "doc.odt2",
       TempFileState::not_temp},
      // The mark goes only where this build puts it, and only on names that carry the digest.
      {".tmpAbCdEf." + gone + "-" + digest("doc.odt") + ".complete.doc.odt", "doc.odt",
       TempFileState::not_temp},
      {".tmpAbCdEf.complete." + gone + ".doc.odt", "doc.odt", TempFileState::not_temp},
      {".tmpAbCdEf." + gone + ".doc.odt", "doc.odt", TempFileState::stale},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_paths::temp_file_state(c.name, c.owner), c.state)
        << "\"" << c.name << "\" of \"" << c.owner << "\"";
  }
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The listing's descriptor is close-on-exec from the start, so a program that another thread
// starts meanwhile does not inherit it; and a listing that cannot be made (fdopendir fails only
// when memory runs out) gives the descriptor back.
TEST(FilePathsTempFile, TheListingsDescriptorIsNeverInheritedNorLeft) {
  test_support::TempDir dir("file-paths");
  const std::string gone = std::to_string(test_support::ended_process());
  std::ofstream(dir / (".tmpAbCdEf." + gone + ".doc.odt")) << "x";
  const std::size_t before = open_descriptors();
  fail_fdopendir = true;
  file_paths::remove_stale_temp_files(folder_of(dir.path()), "doc.odt");
  fail_fdopendir = false;
  ASSERT_NE(fdopendir_fd_flags, -1);
  EXPECT_NE(fdopendir_fd_flags & FD_CLOEXEC, 0);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  // With the listing, the same call removes the file.
  file_paths::remove_stale_temp_files(folder_of(dir.path()), "doc.odt");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace

namespace {

// A write replaces the file whole with exactly the bits asked for, leaves no temporary file on
// success or failure, removes the stale temporary files of its owner and names the failed step.
TEST(FilePathsWriteAtomic, ReplacesWholeOrNamesTheFailedStep) {
  test_support::TempDir dir("file-paths");
  const std::string gone = std::to_string(test_support::ended_process());
  std::ofstream(dir / "old.json") << "old bytes";
  std::ofstream(dir / (".tmpAbCdEf." + gone + ".old.json")) << "killed write";
  fs::create_directory(dir / "taken");
  fs::create_directory_symlink(dir / "taken", dir / "to-folder");
  std::ofstream(dir / "plain") << "x";

  using file_paths::WriteStep;
  struct Case {
    std::string name;  // relative to the directory
    std::optional<mode_t> mode;
    std::optional<WriteStep> failure;
    mode_t expected_bits;
  } cases[] = {
      {"new.json", std::nullopt, std::nullopt, 0600},
      {"old.json", 0640, std::nullopt, 0640},
      {"exec", 0755, std::nullopt, 0755},
      {"taken", 0600, WriteStep::rename, 0},
      // A link to a folder stays a link: a file in its place would not be the folder meant.
      {"to-folder", 0600, WriteStep::rename, 0},
      {"plain/below", std::nullopt, WriteStep::stage, 0},
  };
  for (const Case& c : cases) {
    const fs::path target = dir / c.name;
    const std::string owner = target.filename();
    auto written = file_paths::write_atomic(target.string(), "new " + c.name,
                                            {.owner = owner, .mode = c.mode});
    if (c.failure) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().step, *c.failure) << c.name;
      EXPECT_NE(written.error().code, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(written) << c.name << ": " << written.error().code;
    EXPECT_EQ(test_support::read_file(target), "new " + c.name);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected_bits) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_TRUE(fs::is_symlink(dir / "to-folder"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"exec", "new.json", "old.json", "plain",
                                                            "taken", "to-folder"}));
}

// A directory sync that fails after the rename leaves the write done and says so in a line;
// a write that asks for no sync says nothing.
TEST(FilePathsWriteAtomic, AFailedDirectorySyncIsALineNotAFailure) {
  test_support::TempDir dir("file-paths");
  const std::string line =
      "file-paths: could not flush save directory: Input/output error (os error 5)\n";
  for (const bool sync : {true, false}) {
    const fs::path target = dir / "store.json";
    testing::internal::CaptureStderr();
    fail_directory_fsync = true;
    auto written = file_paths::write_atomic(target.string(), std::string_view("new"),
                                            {.owner = "store.json", .sync_directory = sync});
    fail_directory_fsync = false;
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written) << sync;
    EXPECT_EQ(test_support::read_file(target), "new");
    EXPECT_EQ(diagnostics, sync ? line : "");
  }
}

// Where the file system has neither a no-replace rename nor hard links, a move to a new name
// claims the name first: it still gives the file its name when nothing stands there, and still
// refuses (EEXIST) when something does, which stays as it was.
TEST(FilePathsStaged, MoveToNewWithoutNoReplaceRenameOrLinks) {
  test_support::TempDir dir("file-paths");
  std::ofstream(dir / "taken.odt") << "there first";
  const auto folder = folder_of(dir.path());
  struct Case {
    std::string name;
    int error;  // 0: moved
    std::string content;
  } cases[] = {
      {"new.odt", 0, "staged"},
      {"taken.odt", EEXIST, "there first"},
  };
  for (const Case& c : cases) {
    {
      auto temp = file_paths::create_temp_file(folder, c.name);
      ASSERT_TRUE(temp);
      ASSERT_TRUE(fd::write_all(temp->fd.get(), std::string_view("staged")));
      file_paths::Staged staged(std::move(*temp), folder);
      no_noreplace_nor_links = true;
      const auto moved = staged.move_to_new(c.name);
      no_noreplace_nor_links = false;
      EXPECT_EQ(moved ? 0 : moved.error(), c.error) << c.name;
    }
    EXPECT_EQ(test_support::read_file(dir / c.name), c.content) << c.name;
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"new.odt", "taken.odt"}));
}

// Before it claims the name, the move marks its file complete and syncs the folder, so that a
// power loss can leave the empty claim only beside the marked file, never beside one that a later
// write would take for an unfinished one and remove.
TEST(FilePathsStaged, TheMarkIsDurableBeforeTheClaim) {
  test_support::TempDir dir("file-paths");
  const auto folder = folder_of(dir.path());
  auto temp = file_paths::create_temp_file(folder, "new.odt");
  ASSERT_TRUE(temp);
  const std::string marked = temp->name.substr(0, 10) + ".complete" + temp->name.substr(10);
  file_paths::Staged staged(std::move(*temp), folder);
  synced_listings.clear();
  no_noreplace_nor_links = true;
  note_directory_syncs = true;
  const auto moved = staged.move_to_new("new.odt");
  note_directory_syncs = false;
  no_noreplace_nor_links = false;
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(synced_listings, std::vector<std::vector<std::string>>{{marked}});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.odt"});
}

}  // namespace
