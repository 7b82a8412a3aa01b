/*
 * Drives the document-window registry through `handle_event` with a recording event sink instead
 * of real windows, and checks each rule in turn: which labels count as document windows, the focus
 * order, the close veto until `allow_close`, the forced close when no page can hear the request,
 * the behaviour under a failed emit or a poisoned lock, and the aborting of moves when a window is
 * destroyed. Each test builds its own `DocumentWindows`, so no state passes between tests.
 */
#include "host/document_windows.h"

#include <gtest/gtest.h>

namespace {

using document_windows::DocumentWindows;
using document_windows::EventKind;

// The bounds are exact: 18446744073709551615 is the largest unsigned 64-bit value and passes,
// while one more overflows and fails. Leading zeros do not count towards that limit, so the long
// zero-padded form passes. Case, a trailing space, a doubled sign, a bare sign and a non-ASCII
// byte sequence after the prefix all fail.
TEST(DocumentWindows, LabelRule) {
  const char* pass[] = {"main",
                        "document-0",
                        "document-+7",
                        "document-007",
                        "document-18446744073709551615",
                        "document-000000000000000000000000018446744073709551615"};
  const char* fail[] = {"Main",
                        "main2",
                        "document-",
                        "document-+",
                        "document--1",
                        "document- 1",
                        "document-1a",
                        "document-++1",
                        "document-18446744073709551616",
                        "presentation-audience",
                        "",
                        "DOCUMENT-1",
                        "document-1 ",
                        "document-\xd9\xa1"};
  for (const char* label : pass) EXPECT_TRUE(document_windows::is_document_window(label)) << label;
  for (const char* label : fail) EXPECT_FALSE(document_windows::is_document_window(label)) << label;
}

// Trace of the focus order: main, then document-1, then main again moves main to the front without
// adding it twice, then document-2 gives document-2, main, document-1. Losing focus leaves the
// order as it is, and a label that is not a document window is never added.
TEST(DocumentWindows, FocusOrderIsMostRecentFirstAndForgetsDestroyedWindows) {
  DocumentWindows windows;
  wv::RecordingEvents events;
  for (const char* label : {"main", "document-1", "main", "document-2"})
    document_windows::handle_event(windows, events, label, EventKind::focus_gained);
  document_windows::handle_event(windows, events, "main", EventKind::focus_lost);
  document_windows::handle_event(windows, events, "presentation-audience", EventKind::focus_gained);
  EXPECT_EQ(document_windows::focus_order(windows),
            (std::vector<std::string>{"document-2", "main", "document-1"}));

  // Destroying main takes it out of the order and keeps the others in their places; focus events
  // never emit anything to a page.
  document_windows::handle_event(windows, events, "main", EventKind::destroyed);
  EXPECT_EQ(document_windows::focus_order(windows),
            (std::vector<std::string>{"document-2", "document-1"}));
  EXPECT_TRUE(events.emitted().empty());
}

// Only a document window is refused: presentation-audience closes at once and nothing is sent to
// it. `allow_close` lets only the label it names through.
TEST(DocumentWindows, CloseIsVetoedUntilConfirmedAndOnlyForDocumentWindows) {
  DocumentWindows windows;
  wv::RecordingEvents events;
  auto outcome =
      document_windows::handle_event(windows, events, "main", EventKind::close_requested);
  EXPECT_TRUE(outcome.veto_close);
  ASSERT_EQ(events.emitted().size(), 1u);
  EXPECT_EQ(events.emitted()[0], (wv::RecordingEvents::Emitted{"main", "desktop:close-requested",
                                                               nlohmann::json(nullptr), "null"}));

  events.clear();
  EXPECT_FALSE(document_windows::handle_event(windows, events, "presentation-audience",
                                              EventKind::close_requested)
                   .veto_close);
  EXPECT_TRUE(events.emitted().empty());

  document_windows::allow_close(windows, "main");
  EXPECT_FALSE(document_windows::handle_event(windows, events, "main", EventKind::close_requested)
                   .veto_close);
  EXPECT_TRUE(events.emitted().empty());
  // Another document window is still not closable.
  EXPECT_TRUE(
      document_windows::handle_event(windows, events, "document-3", EventKind::close_requested)
          .veto_close);

  // A destroyed window leaves the closable set, so a new window under its label starts vetoed.
  document_windows::handle_event(windows, events, "main", EventKind::destroyed);
  EXPECT_FALSE(document_windows::may_close(windows, "main"));
}

// main is marked as a page that cannot hear, so `close_anyway` runs for main and not for
// document-2, yet both close requests are still refused. The recording sink keeps both emits, even
// the one to main, which is why two are counted.
TEST(DocumentWindows, ACloseRequestNoPageCanHearClosesTheWindowAnyway) {
  DocumentWindows windows;
  wv::RecordingEvents events;
  events.set_unreachable_labels({"main"});
  std::vector<std::string> closed;
  auto close = [&](std::string label) { return [&closed, label] { closed.push_back(label); }; };
  EXPECT_TRUE(document_windows::handle_event(windows, events, "main", EventKind::close_requested,
                                             close("main"))
                  .veto_close);
  // A page that hears the request answers through confirm_quit; nothing closes by itself.
  EXPECT_TRUE(document_windows::handle_event(windows, events, "document-2",
                                             EventKind::close_requested, close("document-2"))
                  .veto_close);
  EXPECT_EQ(closed, std::vector<std::string>{"main"});
  EXPECT_EQ(events.emitted().size(), 2u);
}

// A failed emit still refuses the close and is not recorded. After the lock is poisoned, the
// earlier `allow_close` no longer counts, because `may_close` answers false. So the second request
// is refused too and makes the only recorded emit.
TEST(DocumentWindows, VetoHoldsWhenTheEventCannotBeSentOrTheLockIsPoisoned) {
  DocumentWindows windows;
  wv::RecordingEvents events;
  events.fail_with("the event loop has stopped");
  EXPECT_TRUE(document_windows::handle_event(windows, events, "main", EventKind::close_requested)
                  .veto_close);

  document_windows::allow_close(windows, "main");
  document_windows::focused(windows, "main");
  {
    // `lock()` gives a falsy guard when the lock cannot be taken, which is why the test checks it
    // before poisoning.
    auto guard = windows.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  events.fail_with(std::nullopt);
  EXPECT_TRUE(document_windows::handle_event(windows, events, "main", EventKind::close_requested)
                  .veto_close);
  EXPECT_EQ(events.emitted().size(), 1u);
  // `focused("main")` ran before the poisoning, yet the poisoned query answers an empty order.
  EXPECT_TRUE(document_windows::focus_order(windows).empty());
  document_windows::focused(windows, "document-1");  // does nothing, and does not stop
  document_windows::destroyed(windows, "main");
}

// Destroying main aborts only the moves that name it and are not committed. Transfer a loses its
// payload and gets the close error. Transfer b names main but is committed, so it keeps its status
// and payload. Transfer c never names main and stays staged. Only main's drop zone is removed.
TEST(DocumentWindows, DestroyingAWindowAbortsItsUncommittedTransfersAndDropsItsZone) {
  DocumentWindows windows;
  {
    auto r = windows.lock();
    ASSERT_TRUE(r);
    (*r)->drop_zones["main"] = {};
    (*r)->drop_zones["document-1"] = {};
    (*r)->transfers["a"] = {
        "a",      "main",      "document-1", std::nullopt, nlohmann::json{{"doc", 1}},
        "staged", std::nullopt};
    (*r)->transfers["b"] = {"b",         "document-1", "main", "t1", nlohmann::json{{"doc", 2}},
                            "committed", std::nullopt};
    (*r)->transfers["c"] = {
        "c",      "document-1", "document-2", std::nullopt, nlohmann::json{{"doc", 3}},
        "staged", std::nullopt};
  }
  document_windows::destroyed(windows, "main");
  auto r = windows.lock();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->drop_zones.contains("main"));
  EXPECT_TRUE((*r)->drop_zones.contains("document-1"));
  const auto& a = (*r)->transfers.at("a");
  EXPECT_EQ(a.status, "aborted");
  EXPECT_FALSE(a.payload);
  EXPECT_EQ(a.error, "A document window closed during the move");
  EXPECT_EQ((*r)->transfers.at("b").status, "committed");
  EXPECT_TRUE((*r)->transfers.at("b").payload);
  EXPECT_EQ((*r)->transfers.at("c").status, "staged");
}

}  // namespace
