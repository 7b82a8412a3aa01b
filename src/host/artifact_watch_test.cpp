#include "host/artifact_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "webview/events.h"

namespace fs = std::filesystem;
using artifact_watch::EventKind;
using artifact_watch::WatchEvent;

namespace {

// Records notices through the layer's recording fake and lets a test wait for them. Waits are
// bounded generously; a test never asserts on how long anything took.
class Notices {
 public:
  artifact_watch::Notify for_window(const std::string& label) {
    return [this, label] {
      (void)events_.emit_to(label, artifact_watch::kChangedEvent, nullptr);
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
  }

  std::size_t count(const std::string& label) const {
    std::size_t n = 0;
    for (const auto& e : events_.emitted()) {
      if (e.label == label && e.event == artifact_watch::kChangedEvent && e.payload.is_null()) ++n;
    }
    return n;
  }

  // Waits until `label` has had more than `seen` notices; false if none came within the bound.
  bool wait_beyond(const std::string& label, std::size_t seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count(label) > seen; });
  }

 private:
  wv::RecordingEvents events_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

class ArtifactWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scope_.allow_directory(dir_.string(), true));
    file_ = dir_ / "doc.txt";
    write_file(file_, "first");
  }
  void TearDown() override {
    artifact_watch::forget_window(state_, "main");
    artifact_watch::forget_window(state_, "document-2");
  }

  [[nodiscard]] std::expected<void, std::string> watch(const std::string& label,
                                                       std::vector<std::string> paths) {
    return artifact_watch::watch_artifact_files(state_, scope_, label, paths,
                                                notices_.for_window(label));
  }

  // A change that gives exactly one notice for `file_` (one attribute change), used to show that
  // everything the kernel queued before it has been handled.
  void barrier(const std::string& label) {
    const std::size_t before = notices_.count(label);
    ASSERT_EQ(::chmod(file_.c_str(), (++mode_toggle_ % 2) ? 0640 : 0644), 0);
    ASSERT_TRUE(notices_.wait_beyond(label, before));
  }

  test_support::TempDir temp_{"artifact-watch"};
  const fs::path& dir_ = temp_.path();
  fs::path file_;
  wv::FileScope scope_;
  artifact_watch::ArtifactWatchState state_;
  Notices notices_;
  int mode_toggle_ = 0;
};

TEST_F(ArtifactWatch, EachKindOfChangeNotifiesTheWindow) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const fs::path replacement = dir_ / "incoming.tmp";
  const Case cases[] = {
      {"write in place", [&] { write_file(file_, "second"); }},
      {"rename over the file",
       [&] {
         write_file(replacement, "third");
         fs::rename(replacement, file_);
       }},
      {"chmod", [&] { ASSERT_EQ(::chmod(file_.c_str(), 0600), 0); }},
      {"delete", [&] { fs::remove(file_); }},
      {"created again", [&] { write_file(file_, "back"); }},
  };
  ASSERT_TRUE(watch("main", {file_.string()}));
  for (const auto& c : cases) {
    const std::size_t before = notices_.count("main");
    c.change();
    EXPECT_TRUE(notices_.wait_beyond("main", before)) << c.what;
  }
}

TEST_F(ArtifactWatch, SiblingsAndPlainAccessStaySilent) {
  const fs::path other = dir_ / "other.txt";
  write_file(other, "x");
  ASSERT_TRUE(watch("main", {file_.string()}));

  // An unwatched file in the same folder, and reading the watched one, give no notice: after the
  // barrier's single notice, nothing else has arrived.
  write_file(other, "changed");
  fs::rename(other, dir_ / "moved.txt");
  { std::ifstream read_only(file_); }
  barrier("main");
  EXPECT_EQ(notices_.count("main"), 1u);
}

TEST_F(ArtifactWatch, ForgottenWindowHearsNothingMore) {
  ASSERT_TRUE(watch("main", {file_.string()}));
  ASSERT_TRUE(watch("document-2", {file_.string()}));
  barrier("main");
  artifact_watch::forget_window(state_, "main");
  const std::size_t after_forget = notices_.count("main");

  // The other window's notice shows the change was seen; the forgotten one got nothing.
  barrier("document-2");
  write_file(file_, "again");
  barrier("document-2");
  EXPECT_EQ(notices_.count("main"), after_forget);
}

TEST_F(ArtifactWatch, EmptyListStopsAndBadPathsChangeNothing) {
  ASSERT_TRUE(watch("main", {file_.string()}));

  const std::string outside = "file is outside the authorized file scope";
  EXPECT_EQ(watch("main", {file_.string(), "relative.txt"}).error(), outside);
  EXPECT_EQ(watch("main", {(dir_ / ".." / "x.txt").string()}).error(), outside);
  // The earlier watch still works.
  barrier("main");

  // A missing directory is reported; the other path of the call is still watched.
  const auto missing = dir_ / "nope" / "x.txt";
  const auto partly = watch("main", {file_.string(), missing.string()});
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error(), "could not watch " + (dir_ / "nope").string() +
                                ": No such file or directory (os error 2)");
  barrier("main");

  ASSERT_TRUE(watch("main", {}));
  auto guard = state_.watchers.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((**guard)["main"].running());
  EXPECT_TRUE((**guard)["main"].watched_directories().empty());
}

TEST_F(ArtifactWatch, DirectoryGoneThenRebuilt) {
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  const fs::path inner = sub / "inner.txt";
  write_file(inner, "x");
  ASSERT_TRUE(watch("main", {inner.string(), file_.string()}));

  const std::size_t before = notices_.count("main");
  fs::remove_all(sub);
  EXPECT_TRUE(notices_.wait_beyond("main", before));

  // The next call rebuilds: the gone directory is reported, the rest is watched again.
  const auto again = watch("main", {inner.string(), file_.string()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "could not watch " + sub.string() + ": No such file or directory (os error 2)");
  barrier("main");

  fs::create_directory(sub);
  ASSERT_TRUE(watch("main", {inner.string(), file_.string()}));
  const std::size_t ready = notices_.count("main");
  write_file(inner, "y");
  EXPECT_TRUE(notices_.wait_beyond("main", ready));
}

TEST_F(ArtifactWatch, PathThroughALinkIsWatchedAtItsTarget) {
  fs::create_directory_symlink(dir_, dir_ / "link");
  ASSERT_TRUE(scope_.allow_directory((dir_ / "link").string(), true));
  ASSERT_TRUE(watch("main", {(dir_ / "link" / "doc.txt").string()}));
  {
    auto guard = state_.watchers.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((**guard)["main"].watched_directories(), std::set<std::string>{dir_.string()});
  }
  const std::size_t before = notices_.count("main");
  write_file(file_, "through the real path");
  EXPECT_TRUE(notices_.wait_beyond("main", before));
}

// A ".." after a link is taken where the link leads, as the kernel takes it: a folder outside the
// scope is never watched that way, while a ".." after a real folder still names the granted file.
TEST_F(ArtifactWatch, ParentReferenceAfterALinkIsJudgedWhereItLeads) {
  test_support::TempDir outside{"artifact-watch-outside"};
  fs::create_directory(outside / "sub");
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(outside / "sub", dir_ / "L");
  write_file(outside / "doc.txt", "outside");

  const auto watched = watch("main", {(dir_ / "L" / ".." / "doc.txt").string()});
  EXPECT_EQ(watched ? "watched" : watched.error(), "file is outside the authorized file scope");
  {
    auto guard = state_.watchers.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE((**guard)["main"].running());
  }

  ASSERT_TRUE(watch("main", {(dir_ / "sub" / ".." / "doc.txt").string()}));
  {
    auto guard = state_.watchers.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((**guard)["main"].watched_directories(), std::set<std::string>{dir_.string()});
  }
  barrier("main");
}

TEST(ArtifactWatchRules, RelevanceAndNormalisation) {
  const std::set<std::string> files = {"/w/dir/a.txt", "/w/dir/b.txt"};
  struct Case {
    const char* what;
    WatchEvent event;
    bool relevant;
  };
  const Case cases[] = {
      {"the file itself", {EventKind::modify, {"/w/dir/a.txt"}}, true},
      {"a directory above", {EventKind::remove, {"/w/dir"}}, true},
      {"a sibling", {EventKind::modify, {"/w/dir/c.txt"}}, false},
      {"a name that only shares a prefix", {EventKind::create, {"/w/dir/a.txt.bak"}}, false},
      {"access is never relevant", {EventKind::access, {"/w/dir/a.txt"}}, false},
      {"overflow", {EventKind::other, {}, true}, true},
      {"no paths", {EventKind::modify, {}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(artifact_watch::relevant(c.event, files), c.relevant) << c.what;

  EXPECT_EQ(artifact_watch::watch_path("/"), "/");
  EXPECT_EQ(artifact_watch::watch_path("/nonexistent-dir/x"), "/nonexistent-dir/x");
  EXPECT_EQ(artifact_watch::watch_path("/nonexistent-dir/x/.."), "/nonexistent-dir/x/..");
}

TEST(ArtifactWatchRules, HandlerSetsRebuildOnlyForDirectoriesAbove) {
  artifact_watch::SharedFiles shared;
  **shared.files.lock() = {"/w/dir/a.txt"};
  int notices = 0;
  const artifact_watch::Notify notify = [&] { ++notices; };

  artifact_watch::on_artifact_event({WatchEvent{EventKind::remove, {"/w/dir/a.txt"}}, {}}, shared,
                                    notify);
  EXPECT_FALSE(shared.needs_rebuild);
  EXPECT_EQ(notices, 1);
  artifact_watch::on_artifact_event({WatchEvent{EventKind::rename, {"/w/dir"}}, {}}, shared,
                                    notify);
  EXPECT_TRUE(shared.needs_rebuild.exchange(false));
  artifact_watch::on_artifact_event({std::nullopt, "broken"}, shared, notify);
  EXPECT_TRUE(shared.needs_rebuild.exchange(false));
  EXPECT_EQ(notices, 3);

  // With nothing watched, even an error stays silent.
  (*shared.files.lock())->clear();
  artifact_watch::on_artifact_event({std::nullopt, "broken"}, shared, notify);
  EXPECT_EQ(notices, 3);
}

}  // namespace
