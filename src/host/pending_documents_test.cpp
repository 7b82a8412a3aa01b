#include "host/pending_documents.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
