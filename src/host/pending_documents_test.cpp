#include "host/pending_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/env.h"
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
  EXPECT_EQ(pending.take_all().paths, (Paths{"/launch.md", "a", "", "rel/p", "a", "\xC3\xA9"}));
  EXPECT_EQ(pending.take_all().paths, Paths{});
}

TEST(PendingDocuments, AFailedEmitIsIgnored) {
  PendingDocuments pending;
  wv::RecordingEvents events;
  events.fail_with("the event loop has stopped");
  handle_second_launch(
      pending, {"p", "x"}, [] {}, events);
  EXPECT_EQ(pending.take_all().paths, Paths{"x"});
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
  EXPECT_EQ(pending.take_all().paths, Paths{});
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
  EXPECT_EQ(pending.take_all().paths, (Paths{"/own.md", "", "a", "", "a"}));
  EXPECT_EQ(pending.appended(), Paths{});
  pending.extend({"b"});
  EXPECT_EQ(pending.appended(), Paths{"b"});
  EXPECT_EQ(pending.take_all().paths, Paths{"b"});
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

// Documents kept by an ending program reach the next one whole, after any kept before that the
// next one never took, whatever bytes their names hold; the list stays until it is forgotten.
TEST(PendingDocuments, KeptDocumentsStayUntilForgotten) {
  test_support::TempDir dir{"kept-documents"};
  const std::string folder = dir.path().string();
  EXPECT_EQ(read_kept_documents(folder), Paths{});
  ASSERT_TRUE(keep_documents(folder, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / kKeptDocumentsFile));
  ASSERT_TRUE(keep_documents(folder, {"/a b.md", "", "rel/\"\u00e9"}));
  ASSERT_TRUE(keep_documents(folder, {"/later.md"}));
  EXPECT_EQ(std::filesystem::status(dir / kKeptDocumentsFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Paths kept = {"/a b.md", "", "rel/\"\u00e9", "/later.md"};
  EXPECT_EQ(read_kept_documents(folder), kept);
  EXPECT_EQ(read_kept_documents(folder), kept);
  EXPECT_TRUE(forget_kept_documents(folder));
  EXPECT_FALSE(std::filesystem::exists(dir / kKeptDocumentsFile));
  EXPECT_EQ(read_kept_documents(folder), Paths{});
  EXPECT_TRUE(forget_kept_documents(folder));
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
    auto refused = read_kept_documents(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), file + " is not a list of documents: " + c.reason);
    EXPECT_FALSE(std::filesystem::exists(file));
    std::ofstream(file) << c.text;
    ASSERT_TRUE(keep_documents(folder, {"/new.md"}));
    EXPECT_EQ(read_kept_documents(folder), Paths{"/new.md"});
    ASSERT_TRUE(forget_kept_documents(folder));
  }
}

// The next program queues what the previous one kept and leaves the list in place until its page
// takes the documents: a program that ends before then, however it ends, leaves them to the one
// after it, and one that keeps what later launches handed it adds those after them, once.
TEST(PendingDocuments, TheKeptListGoesOnlyWhenThePageTakesIt) {
  test_support::TempDir dir{"kept-documents"};
  env::Fixed environment{{"XDG_DATA_HOME", dir.path().string()}, {"HOME", dir.path().string()}};
  struct Case {
    std::string name;
    bool page_takes;
    Paths launched;    // handed over by later launches before the program ends
    Paths next_reads;  // the list the program after it finds
  };
  const Case cases[] = {
      {"ended before the take", false, {}, {"/kept.md", ""}},
      {"ended before the take, with a later launch",
       false,
       {"/late.md"},
       {"/kept.md", "", "/late.md"}},
      {"ended after the take", true, {}, {}},
      {"ended after the take, with a later launch", true, {"/late.md"}, {"/late.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wv::Builder builder;
    builder.environment(environment).identifier("com.tavrex.vureri");
    wv::App app = builder.app();
    const std::string data = *app.paths().app_data_dir();
    std::filesystem::create_directories(data);
    ASSERT_TRUE(keep_documents(data, {"/kept.md", ""}));
    ASSERT_TRUE(app.states().manage_new<PendingDocuments>(Paths{"/own.md"}));
    auto& pending = app.state<PendingDocuments>();
    queue_kept_documents(app);
    EXPECT_EQ(read_kept_documents(data), (Paths{"/kept.md", ""}));
    pending.extend(c.launched);
    EXPECT_EQ(pending.appended(), c.launched);
    if (c.page_takes) {
      Paths taken = {"/own.md", "/kept.md", ""};
      taken.insert(taken.end(), c.launched.begin(), c.launched.end());
      EXPECT_EQ(take_documents(app, pending), taken);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data) / kKeptDocumentsFile));
      EXPECT_TRUE(app.file_scope().is_allowed("/kept.md"));
      pending.extend(c.launched);
    }
    keep_untaken_documents(app);
    EXPECT_EQ(read_kept_documents(data), c.next_reads);
    ASSERT_TRUE(forget_kept_documents(data));
  }
}

// Kept documents come after the program's own launch documents and before those of later
// launches, whenever they are queued; a take reports whether they were among what it took.
TEST(PendingDocuments, KeptDocumentsQueueAfterTheOwnOnes) {
  PendingDocuments pending(Paths{"/own.md"});
  pending.extend({"/launched.md"});
  pending.queue_kept({"/kept.md"});
  EXPECT_EQ(pending.appended(), Paths{"/launched.md"});
  const PendingDocuments::Taken taken = pending.take_all();
  EXPECT_EQ(taken.paths, (Paths{"/own.md", "/kept.md", "/launched.md"}));
  EXPECT_TRUE(taken.kept);
  pending.extend({"/after.md"});
  EXPECT_EQ(pending.appended(), Paths{"/after.md"});
  EXPECT_FALSE(pending.take_all().kept);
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
