/*
 * Exercises the recent-documents list from its pure rules up to the store file:
 * RecentSnapshot::apply, the JSON form, the argument decoders, and update_recent against a real
 * store under a per-test temporary directory. Fixture tests share one RecentFiles state, so the
 * first update loads or seeds the list and later calls answer from the cache. Tests that stand for
 * a new run build a fresh RecentFiles instead. Store files are checked by exact text, permissions
 * and leftover neighbours. The last test forks writers and kills them, checking that each
 * interruption leaves a readable store whose revision never goes down.
 */
#include "host/recent_files.h"
#include "support/files.h"
#include "support/kill_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using recent_files::RecentChange;
using recent_files::RecentEntry;
using recent_files::RecentSnapshot;

namespace {

// Only path, name and size vary, while format and openedAt are fixed, so equal arguments give
// equal entries; the equality checks below depend on that.
RecentEntry entry(std::string path, std::string name = "n", std::uint64_t size = 1) {
  return RecentEntry{std::move(path), std::move(name), "docx", size, "2026-01-02T03:04:05Z"};
}
// A remember leaves `path` empty and a forget leaves `entry` default, since each kind reads only
// its own member.
RecentChange remember(RecentEntry e) {
  return RecentChange{RecentChange::Kind::remember, std::move(e), {}};
}
RecentChange forget(std::string path) {
  return RecentChange{RecentChange::Kind::forget, {}, std::move(path)};
}

using test_support::read_file;

// Reduces a snapshot to its paths in list order, so expectations can ignore the other fields.
std::vector<std::string> paths_of(const RecentSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& e : snapshot.files) out.push_back(e.path);
  return out;
}

class RecentFiles : public ::testing::Test {
 protected:
  // None of the directories above the store exist yet, so the first write must create them.
  void SetUp() override { store_ = base_ / "data" / "app.id" / "recent-files.json"; }

  // Every call goes through the fixture's single state, so within one test the cache carries over
  // from call to call.
  [[nodiscard]] std::expected<RecentSnapshot, std::string> update(
      const std::vector<RecentEntry>& seed = {}, std::optional<RecentChange> change = {}) {
    return recent_files::update_recent(store_, state_, seed, change);
  }

  test_support::TempDir temp_{"recent-files"};
  // Binds to temp_'s path, which works only because temp_ is declared, and so constructed, before
  // this member.
  const fs::path& base_ = temp_.path();
  fs::path store_;
  recent_files::RecentFiles state_;
};

TEST_F(RecentFiles, FirstCallWritesTheSeedInTheStoreForm) {
  const auto a = entry("/docs/a.docx", "A");
  const auto b = entry("/docs/b.docx", "B", 2048);
  const auto a2 = entry("/docs/a.docx", "A again", 9);
  // The expected result matches applying the seed last to first. The empty path adds nothing, and
  // a2, b and a count three changes. a is remembered last, so it replaces a2 at the front with its
  // own name "A".
  const auto result = update({a, b, a2, entry("")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->revision, 3u);
  EXPECT_EQ(result->files, (std::vector<RecentEntry>{a, b}));
  EXPECT_EQ(
      read_file(store_),
      R"({"revision":3,"files":[)"
      R"({"path":"/docs/a.docx","name":"A","format":"docx","size":1,"openedAt":"2026-01-02T03:04:05Z"},)"
      R"({"path":"/docs/b.docx","name":"B","format":"docx","size":2048,"openedAt":"2026-01-02T03:04:05Z"}]})");
  // The store is owner-only, and the directory scan below shows that no temporary file is left
  // beside it after the write.
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms(0600));
  for (const auto& item : fs::directory_iterator(store_.parent_path())) {
    EXPECT_EQ(item.path(), store_) << "left behind: " << item.path();
  }
}

// The members come out in declaration order rather than sorted, which the exact dump comparison
// pins down; an empty snapshot still carries both members.
TEST_F(RecentFiles, TheRecordKeepsItsMemberOrder) {
  const RecentSnapshot snapshot{7,
                                {RecentEntry{"/z.docx", "Z", "docx", 12, "2026-01-02T03:04:05Z"},
                                 RecentEntry{"/a.pdf", "A", "pdf", 3, "t"}}};
  EXPECT_EQ(
      recent_files::to_json(snapshot).dump(),
      R"({"revision":7,"files":[)"
      R"({"path":"/z.docx","name":"Z","format":"docx","size":12,"openedAt":"2026-01-02T03:04:05Z"},)"
      R"({"path":"/a.pdf","name":"A","format":"pdf","size":3,"openedAt":"t"}]})");
  EXPECT_EQ(recent_files::to_json(RecentSnapshot{}).dump(), R"({"revision":0,"files":[]})");
}

TEST_F(RecentFiles, EmptyStartAndExistingFileWinsOverTheSeed) {
  ASSERT_TRUE(update());
  // With no seed and no change, the first call still writes the store.
  EXPECT_EQ(read_file(store_), R"({"revision":0,"files":[]})");

  // A new run (a fresh cache) with a hand-written file: the seed is ignored, unknown keys drop
  // and the file is rewritten compactly.
  std::ofstream(store_)
      << " {\n \"files\": [ {\"path\":\"/x\",\"name\":\"X\",\"format\":\"pdf\","
         "\"size\":5,\"openedAt\":\"t\",\"extra\":[1]} ],\n \"revision\": 7, \"more\": {}\n}\n";
  // A fresh state has no cache, so the file is read and the seed is never consulted; revision 7
  // from the file carries over unchanged.
  recent_files::RecentFiles fresh;
  const auto loaded = recent_files::update_recent(store_, fresh, {entry("/seed")}, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(paths_of(*loaded), std::vector<std::string>{"/x"});
  EXPECT_EQ(
      read_file(store_),
      R"({"revision":7,"files":[{"path":"/x","name":"X","format":"pdf","size":5,"openedAt":"t"}]})");
}

TEST_F(RecentFiles, CachedListIsAnsweredWithoutTouchingTheFile) {
  ASSERT_TRUE(update({entry("/a")}));
  // Another program's change is not seen during the run, and nothing is written without a change.
  std::ofstream(store_) << "not json";
  // The answer comes from the cache, so this seed is ignored. No change is given, so nothing is
  // written and the garbage text survives.
  const auto again = update({entry("/other")});
  ASSERT_TRUE(again);
  EXPECT_EQ(paths_of(*again), std::vector<std::string>{"/a"});
  EXPECT_EQ(read_file(store_), "not json");

  // A change overwrites it from the cache.
  ASSERT_TRUE(update({}, forget("/nothing")));
  // Revision 1 from the seed plus 1 for this forget, which counts even though "/nothing" was never
  // listed.
  EXPECT_EQ(recent_files::parse_snapshot(read_file(store_))->revision, 2u);
}

TEST_F(RecentFiles, ChangesFollowTheListRules) {
  RecentSnapshot snapshot;
  // Remembering "/f40" down to "/f1" leaves "/f1" at the front with exactly 40 entries, the
  // maximum, so any later new path must push one out.
  for (int i = 40; i >= 1; --i) snapshot.apply(remember(entry("/f" + std::to_string(i))));
  ASSERT_EQ(snapshot.files.size(), 40u);
  ASSERT_EQ(snapshot.files.front().path, "/f1");

  struct Case {
    const char* what;
    RecentChange change;
    std::vector<std::string> front;  // the first entries afterwards
    std::size_t size;
    std::uint64_t revision_step;
    std::string last;
  };
  // The cases run in order on the same snapshot, each starting from the list the previous one
  // left. "/new" pushes out "/f40". Forgetting "/F1" shows that paths compare case-sensitively,
  // and that the forget still bumps the revision.
  const Case cases[] = {
      {"fifth moves to the front",
       remember(entry("/f5", "new name")),
       {"/f5", "/f1", "/f2", "/f3", "/f4", "/f6"},
       40,
       1,
       "/f40"},
      {"a new path drops the last", remember(entry("/new")), {"/new", "/f5", "/f1"}, 40, 1, "/f39"},
      {"empty path changes nothing", remember(entry("")), {"/new", "/f5"}, 40, 0, "/f39"},
      {"forget a listed path", forget("/f5"), {"/new", "/f1", "/f2"}, 39, 1, "/f39"},
      {"forget an unlisted path", forget("/F1"), {"/new", "/f1"}, 39, 1, "/f39"},
      {"a trailing slash is another path",
       remember(entry("/f1/")),
       {"/f1/", "/new", "/f1"},
       40,
       1,
       "/f39"},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = snapshot.revision;
    snapshot.apply(c.change);
    const auto paths = paths_of(snapshot);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + c.front.size()), c.front)
        << c.what;
    EXPECT_EQ(snapshot.files.size(), c.size) << c.what;
    EXPECT_EQ(snapshot.revision - before, c.revision_step) << c.what;
    EXPECT_EQ(paths.back(), c.last) << c.what;
  }
  // "/new" and "/f1" were only shifted, not re-remembered, so they keep the name the builder gave
  // them.
  EXPECT_EQ(snapshot.files[1].name, "n");
  EXPECT_EQ(snapshot.files[2].name, "n");

  // The revision stops at its maximum instead of wrapping.
  RecentSnapshot top{std::numeric_limits<std::uint64_t>::max(), {}};
  // Both change kinds are tried at the top, since each of them counts as a change.
  top.apply(forget("/x"));
  top.apply(remember(entry("/y")));
  EXPECT_EQ(top.revision, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RecentFiles, EmptyPathStillRewritesTheStore) {
  ASSERT_TRUE(update({entry("/a")}));
  fs::remove(store_);
  // The empty path leaves the list and revision 1 as they are. Because a change was given, the
  // store is still written, which recreates the removed file.
  const auto same = update({}, remember(entry("")));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_EQ(recent_files::parse_snapshot(read_file(store_))->revision, 1u);
}

// Each malformed text must fail with the reader's exact message and position, and the file must
// stay byte for byte as written, even though a seed and a change are given.
TEST_F(RecentFiles, CorruptStoreIsLeftAloneWithTheReadersError) {
  fs::create_directories(store_.parent_path());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"revision":1,"files":[)", "EOF while parsing a list at line 1 column 23"},
      {R"({"revision":1})", "missing field `files` at line 1 column 14"},
      {R"({"revision":-1,"files":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"revision":1,"revision":2,"files":[]})",
       "duplicate field `revision` at line 1 column 24"},
      {"{\"revision\":1,\n\"files\":[{\"path\":\"/"
       "a\",\"name\":\"A\",\"format\":\"f\",\"size\":1.5,\"openedAt\":\"t\"}]}",
       "invalid type: floating point `1.5`, expected u64 at line 2 column 56"},
      {R"({"revision":1,"files":[]} x)", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) {
    // A binary, truncating write keeps each text exact, the empty one included.
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << c.text;
    // Every case uses the same state. A failed load that cached a list would make the later cases
    // succeed, so each failure here also shows that nothing was cached.
    const auto result = update({entry("/seed")}, remember(entry("/b")));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    EXPECT_EQ(read_file(store_), c.text);
  }
  // Once the file is gone, the seed builds the list: the failures cached nothing.
  fs::remove(store_);
  const auto rebuilt = update({entry("/seed")});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(paths_of(*rebuilt), std::vector<std::string>{"/seed"});
}

TEST_F(RecentFiles, FailedWriteKeepsTheCacheAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(update({entry("/a")}));
  // A directory where the store file is expected makes the rename fail.
  fs::remove(store_);
  fs::create_directory(store_);
  const auto failed = update({}, remember(entry("/b")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  // With the blocking directory removed, the parent must be empty, so the temporary file written
  // before the failed rename was deleted.
  fs::remove(store_);
  for (const auto& item : fs::directory_iterator(store_.parent_path())) {
    ADD_FAILURE() << "left behind: " << item.path();
  }
  // The cache still holds only "/a": the failed "/b" did not stick. So "/c" lands at revision 2,
  // after the seed's 1.
  const auto next = update({}, remember(entry("/c")));
  ASSERT_TRUE(next);
  EXPECT_EQ(paths_of(*next), (std::vector<std::string>{"/c", "/a"}));
  EXPECT_EQ(next->revision, 2u);

  // A file where the directory is expected.
  recent_files::RecentFiles fresh;
  // A component of this path is the regular store file, so creating the parent directory fails.
  const auto blocked = recent_files::update_recent(
      (base_ / "data" / "app.id" / "recent-files.json" / "x").string(), fresh, {}, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  // A bare file name has no parent directory and is refused with its own message.
  EXPECT_EQ(recent_files::update_recent("recent-files.json", fresh, {}, std::nullopt).error(),
            "Invalid recent files path");
}

TEST_F(RecentFiles, ConcurrentRemembersApplyOneAfterAnother) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Each of the 20 threads remembers a distinct path through the shared state.
      if (!update({}, remember(entry("/doc" + std::to_string(i))))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // With the lock serialising the updates, none is lost: 20 revisions and 20 entries. This call
  // has no change, so it answers the cache, which must equal what the store holds.
  const auto final = update();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->revision, 20u);
  EXPECT_EQ(final->files.size(), 20u);
  EXPECT_EQ(recent_files::parse_snapshot(read_file(store_)).value(), *final);
}

TEST_F(RecentFiles, ArgumentRecordsAreDecodedStrictly) {
  using nlohmann::json;
  // The unknown key "x" is ignored, while the cases below show wrong types, negative or fractional
  // sizes and missing fields being refused.
  const json good = {{"path", "/a"}, {"name", "A"},     {"format", "pdf"},
                     {"size", 3},    {"openedAt", "t"}, {"x", 1}};
  EXPECT_EQ(recent_files::entry_from_json(good).value(), (RecentEntry{"/a", "A", "pdf", 3, "t"}));

  struct Case {
    json value;
    std::string error;
  };
  json negative = good;
  negative["size"] = -1;
  json fractional = good;
  fractional["size"] = 1.5;
  json nameless = good;
  nameless.erase("name");
  const Case cases[] = {
      {negative, "invalid value: integer `-1`, expected u64"},
      {fractional, "invalid type: floating point `1.5`, expected u64"},
      {nameless, "missing field `name`"},
      {json::array(), "invalid type: sequence, expected struct RecentEntry"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recent_files::entry_from_json(c.value).error(), c.error) << c.value;

  // A change needs `kind`, and then the member that kind reads: `entry` for remember, `path` for
  // forget.
  const Case changes[] = {
      {json{{"path", "/a"}}, "missing field `kind`"},
      {json{{"kind", "drop"}, {"path", "/a"}},
       "unknown variant `drop`, expected `remember` or `forget`"},
      {json{{"kind", "remember"}}, "missing field `entry`"},
      {json{{"kind", "forget"}}, "missing field `path`"},
  };
  for (const auto& c : changes)
    EXPECT_EQ(recent_files::change_from_json(c.value).error(), c.error) << c.value;
  const auto forget_change =
      recent_files::change_from_json(json{{"kind", "forget"}, {"path", "/p"}});
  ASSERT_TRUE(forget_change);
  EXPECT_EQ(forget_change->kind, RecentChange::Kind::forget);
  EXPECT_EQ(forget_change->path, "/p");
}

TEST_F(RecentFiles, DocumentExistence) {
  fs::create_directories(base_ / "dir");
  std::ofstream(base_ / "file") << "x";
  fs::create_symlink(base_ / "gone", base_ / "dangling");
  struct Case {
    std::string path;
    std::expected<bool, std::string> answer;
  };
  // A dangling link answers false, like a missing or empty path. Only a path that runs through a
  // regular file is an error, since nothing can lie below a file.
  const Case cases[] = {
      {(base_ / "file").string(), true},
      {(base_ / "dir").string(), true},
      {(base_ / "dangling").string(), false},
      {(base_ / "missing").string(), false},
      {"", false},
      {(base_ / "file" / "below").string(), std::unexpected("Not a directory (os error 20)")},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_files::document_exists(c.path), c.answer) << c.path;
}

TEST_F(RecentFiles, AKilledWriteLeavesAWholeStoreAndTheNextWriteCleansUp) {
  ASSERT_TRUE(update({entry("/docs/seed.docx")}));
  std::uint64_t last_revision = 0;
  // A killed writer is a fresh child process, and its first write pays for the process's start
  // (under the sanitizers, copying much of the parent's memory): the kill window is a few times
  // what such a child takes here and now, so that some writes finish even on a busy machine.
  const auto write_in_a_child = [&] {
    recent_files::RecentFiles fresh;
    // The default kind is remember, so only the entry needs setting.
    RecentChange change;
    change.entry = entry("/docs/child.docx", "name");
    (void)recent_files::update_recent(store_, fresh, {}, change);
  };
  auto slowest = std::chrono::steady_clock::duration::zero();
  // Three timed children each start, write once and exit; the slowest of them sets the kill
  // window.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      write_in_a_child();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // At most half a second, so that 300 rounds stay within a few minutes.
  const auto longest = std::clamp<std::chrono::microseconds>(
      4 * std::chrono::duration_cast<std::chrono::microseconds>(slowest),
      std::chrono::microseconds(20000), std::chrono::microseconds(500000));
  // The revision after the seed and the timing children: the baseline the killed writers must
  // pass.
  const auto seeded = recent_files::parse_snapshot(read_file(store_));
  ASSERT_TRUE(seeded);
  test_support::kill_repeatedly(
      300, longest,
      [&] {
        recent_files::RecentFiles fresh;
        // The writer cycles through 60 paths, more than the 40 kept, so the list stays full and
        // keeps changing until the process is killed.
        for (unsigned i = 0;; ++i) {
          RecentChange change;
          change.entry = entry("/docs/" + std::to_string(i % 60) + ".docx", "name");
          (void)recent_files::update_recent(store_, fresh, {}, change);
        }
      },
      [&](int round) {
        // Whatever instant the kill hit, the store must parse whole, and its revision must not
        // fall below the previous round's.
        auto stored = recent_files::parse_snapshot(read_file(store_));
        ASSERT_TRUE(stored) << "round " << round << ": " << stored.error().text();
        EXPECT_GE(stored->revision, last_revision) << "round " << round;
        last_revision = stored->revision;
      });
  // Some killed writers finished writes of their own before they were killed.
  EXPECT_GT(last_revision, seeded->revision);

  recent_files::RecentFiles fresh;
  RecentChange last;
  last.entry = entry("/docs/last.docx");
  // A fresh state reads whatever the killed writers left and writes on top of it. Afterwards the
  // directory must hold only the store, so temporary files from interrupted writes are gone.
  const auto later = recent_files::update_recent(store_, fresh, {}, last);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->files.front().path, "/docs/last.docx");
  for (const auto& file : fs::directory_iterator(store_.parent_path())) {
    EXPECT_EQ(file.path().filename(), "recent-files.json") << "left behind";
  }
}

}  // namespace
