#include "host/pending_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "webview/builder.h"

namespace pending_documents {
namespace {

using Paths = std::vector<std::string>;

TEST(PendingDocuments, SecondLaunchesQueueTheirDocumentsInOrderAndAlwaysAnnounce) {
  PendingDocuments pending(Paths{"/launch.md"});
  wv::RecordingEvents events;
  int brought_forward = 0;
  auto forward = [&] { ++brought_forward; };

  handle_second_launch(pending, {"penvora-app", "a", "-x", "", "rel/p", "--long", "-", "a"},
                       forward, events);
  handle_second_launch(pending, {"penvora-app", "--only-options", "-"}, forward, events);
  handle_second_launch(pending, {"penvora-app"}, forward, events);
  // A name that is not UTF-8 is not queued; the launch still brings `main` forward and announces.
  testing::internal::CaptureStderr();
  handle_second_launch(pending, {"penvora-app", "b\xff", "\xC3\xA9"}, forward, events);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "host: not opening a launch argument that is not UTF-8 text: "
            "\"b\xEF\xBF\xBD\"\n");

  EXPECT_EQ(brought_forward, 4);
  wv::RecordingEvents::Emitted announce{std::nullopt, kOpenDocuments, nullptr, "null"};
  EXPECT_EQ(events.emitted(), (std::vector<wv::RecordingEvents::Emitted>(4, announce)));
  EXPECT_EQ(pending.take(), (Paths{"/launch.md", "a", "", "rel/p", "a", "\xC3\xA9"}));
  EXPECT_EQ(pending.take(), Paths{});
}

TEST(PendingDocuments, AFailedEmitIsIgnored) {
  PendingDocuments pending;
  wv::RecordingEvents events;
  events.fail_with("the event loop has stopped");
  handle_second_launch(
      pending, {"p", "x"}, [] {}, events);
  EXPECT_EQ(pending.take(), Paths{"x"});
}

TEST(PendingDocuments, APoisonedQueueDropsNewPathsAndAnswersEmpty) {
  PendingDocuments pending(Paths{"/kept"});
  try {
    auto guard = pending.lock().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("failure while holding the queue");
  } catch (const std::runtime_error&) {
  }
  pending.extend({"/dropped"});
  EXPECT_EQ(pending.take(), Paths{});
  EXPECT_TRUE(pending.lock().is_poisoned());
}

// What the page has not taken of the later launches' documents is what an ending program keeps;
// its own launch documents, and whatever the page took, are not.
TEST(PendingDocuments, OnlyUntakenDocumentsOfLaterLaunchesAreAppended) {
  PendingDocuments pending(Paths{"/own.md", ""});
  EXPECT_EQ(pending.appended(), Paths{});
  pending.extend({"a", "", "a"});
  EXPECT_EQ(pending.appended(), (Paths{"a", "", "a"}));
  // Looking leaves the queue as it is.
  EXPECT_EQ(pending.take(), (Paths{"/own.md", "", "a", "", "a"}));
  EXPECT_EQ(pending.appended(), Paths{});
  pending.extend({"b"});
  EXPECT_EQ(pending.appended(), Paths{"b"});
  EXPECT_EQ(pending.take(), Paths{"b"});
}

TEST(PendingDocuments, APoisonedQueueAppendsNothing) {
  PendingDocuments pending;
  pending.extend({"/queued"});
  {
    auto guard = pending.lock().lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  EXPECT_EQ(pending.appended(), Paths{});
}

// Documents kept by an ending program reach the next one whole and once, after any kept before
// that the next one never took, whatever bytes their names hold.
TEST(PendingDocuments, KeptDocumentsAreTakenOnceInOrder) {
  test_support::TempDir dir{"kept-documents"};
  const std::string folder = dir.path().string();
  EXPECT_EQ(take_kept_documents(folder), Paths{});
  ASSERT_TRUE(keep_documents(folder, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / kKeptDocumentsFile));
  ASSERT_TRUE(keep_documents(folder, {"/a b.md", "", "rel/\"\u00e9"}));
  ASSERT_TRUE(keep_documents(folder, {"/later.md"}));
  EXPECT_EQ(std::filesystem::status(dir / kKeptDocumentsFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(take_kept_documents(folder), (Paths{"/a b.md", "", "rel/\"\u00e9", "/later.md"}));
  EXPECT_FALSE(std::filesystem::exists(dir / kKeptDocumentsFile));
  EXPECT_EQ(take_kept_documents(folder), Paths{});
}

// A kept list that cannot be read is said so and removed: it would be refused at every start.
// Keeping replaces it.
TEST(PendingDocuments, AnUnreadableKeptListIsRefusedAndRemoved) {
  test_support::TempDir dir{"kept-documents"};
  const std::string folder = dir.path().string();
  const std::string file = (dir / kKeptDocumentsFile).string();
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"{\"a\": 1}", "not a list"},
      {"[\"a\", 2]", "an entry is not text"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file) << c.text;
    auto refused = take_kept_documents(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), file + " is not a list of documents: " + c.reason);
    EXPECT_FALSE(std::filesystem::exists(file));
    std::ofstream(file) << c.text;
    ASSERT_TRUE(keep_documents(folder, {"/new.md"}));
    EXPECT_EQ(take_kept_documents(folder), Paths{"/new.md"});
  }
}

TEST(PendingDocuments, AllowDocumentGrantsExactlyThatFileAndReportsFailures) {
  wv::Builder builder;
  wv::App app = builder.app();
  testing::internal::CaptureStderr();
  allow_document(app, "/docs/a.md");
  allow_document(app, "/docs/a.md");
  allow_document(app, "rel/p");
  allow_document(app, "");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app.file_scope().is_allowed("/docs/a.md"));
  EXPECT_FALSE(app.file_scope().is_allowed("/docs/b.md"));
  EXPECT_FALSE(app.file_scope().is_allowed("/docs"));
  EXPECT_EQ(errors,
            "pending-documents: could not allow rel/p: path is not absolute: rel/p\n"
            "pending-documents: could not allow : path is not absolute: \n");
}

}  // namespace
}  // namespace pending_documents
