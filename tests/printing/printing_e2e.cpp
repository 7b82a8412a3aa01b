// The page prints a PDF: its bytes and title reach the portal's print dialog, and the page hears
// how the dialog ended.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_print_portal.h"
#include "support/page_driver.h"
#include "support/poll.h"
#include "support/run_client.h"

namespace {

using nlohmann::json;
using test_support::FakePortal;
using test_support::PageDriver;

// The page's call: a PDF with bytes past ASCII as the raw body and "Report ü" as its title.
const char* kPrint =
    "penvora.invoke('print_document', new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x2d, 0x31, 0x2e, "
    "0x37, 0x0a, 0x00, 0xff, 0x0a]), { headers: { 'x-office-print-title': btoa('Report "
    "\\u00c3\\u00bc') } })";

TEST(PrintingE2E, TheDialogGetsTheDocumentAndThePageItsAnswer) {
  FakePortal portal("accept");
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    EXPECT_EQ(d.settle(kPrint), (json{{"ok", "submitted"}}));
  });
  EXPECT_EQ(portal.printed(), std::string("%PDF-1.7\n\0\xff\n", 12));
  EXPECT_NE(portal.log().find("title=[Report ü]"), std::string::npos) << portal.log();
  EXPECT_TRUE(test_support::leftover_print_files().empty());
}

// The Cancel button answers 1; Escape and the title-bar close button answer 2.
class PrintingDismissE2E : public testing::TestWithParam<const char*> {};

TEST_P(PrintingDismissE2E, ADialogClosedWithoutPrintingIsAnsweredCancelled) {
  FakePortal portal(GetParam());
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    EXPECT_EQ(d.settle(kPrint), (json{{"ok", "cancelled"}}));
    // The dialog is no longer open, so the next print is taken.
    EXPECT_EQ(d.settle(kPrint), (json{{"ok", "cancelled"}}));
  });
}

INSTANTIATE_TEST_SUITE_P(Portal, PrintingDismissE2E, testing::Values("cancel", "dismiss"),
                         [](const auto& test_info) { return std::string(test_info.param); });

TEST(PrintingE2E, AnOpenDialogLeavesEveryOtherCallAnswered) {
  FakePortal portal("hang");
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // The print and a batch of task commands leave in the same tick, so their work is queued
    // together behind the print's.
    ASSERT_TRUE(d.eval(std::string("(() => { window.__printed = null; ") + kPrint +
                       ".then((v) => { window.__printed = { ok: v }; }, (e) => { window.__printed "
                       "= { error: String(e) }; }); window.__answered = 0; for (let i = 0; i < "
                       "200; i++) penvora.invoke('artifact_fingerprint', { path: '/nowhere/' + i "
                       "}).then(() => window.__answered++, () => window.__answered++); return "
                       "true; })()"));
    ASSERT_TRUE(test_support::wait_for([&] { return portal.holds_request(); })) << portal.log();
    EXPECT_TRUE(test_support::wait_for([&] { return d.eval("window.__answered") == json(200); }))
        << d.eval("window.__answered")->dump();
    // Events reach the page.
    ASSERT_TRUE(d.eval("(penvora.listen('test:ping', (p) => { window.__pinged = p; }), true)"));
    ASSERT_TRUE(d.app().events().emit_to("main", "test:ping", json{{"n", 7}}));
    EXPECT_TRUE(test_support::wait_for([&] {
      return d.eval("window.__pinged ?? null") == json{{"n", 7}};
    }));
    // A control request travels through the page and back.
    const auto status = test_support::run_client({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\"version\""), std::string::npos) << status.out << status.err;
    // All of that while the dialog stayed open.
    EXPECT_EQ(d.eval("window.__printed"), json(nullptr));
  });
  EXPECT_TRUE(portal.eventually_logs("Close /org/freedesktop/portal/desktop/request/"));
}

TEST(PrintingE2E, OneDialogAtATimeAndQuittingClosesTheOpenOne) {
  FakePortal portal("hang");
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_TRUE(d.eval(std::string("(window.first = ") + kPrint + ", true)"));
    ASSERT_TRUE(test_support::wait_for([&] { return portal.holds_request(); })) << portal.log();
    EXPECT_EQ(d.settle(kPrint), (json{{"error", "A print dialog is already open."}}));
  });
  // The program was asked to exit with the dialog open: it ended, and closed the request.
  EXPECT_TRUE(portal.eventually_logs("Close /org/freedesktop/portal/desktop/request/"));
}

}  // namespace
