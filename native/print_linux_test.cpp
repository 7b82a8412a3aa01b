// The portal print shim against a fake portal on this test's private session bus.
#include "native/print_linux.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_print_portal.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using test_support::FakePortal;
using test_support::leftover_print_files;
using test_support::temp_dir;

struct Outcome {
  int result;
  std::string message;
};

Outcome print(const std::string& pdf, const char* title, GtkWidget* window,
              std::size_t buffer_size = 2048) {
  std::vector<char> buffer(buffer_size + 16, 'X');
  buffer[0] = '\0';
  int result = vureri_print_pdf(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                                title, window, buffer.data(), buffer_size);
  // Nothing may be written past the buffer's size.
  for (std::size_t i = buffer_size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 'X');
  return {result, std::string(buffer.data())};
}

const std::string kPdf = std::string("%PDF-1.7\n\0\x01\xff binary body\n%%EOF\n", 34);

class PrintLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window_);
  }
  void TearDown() override { gtk_widget_destroy(window_); }

  [[nodiscard]] std::string x11_parent() const {
    char text[64];
    std::snprintf(
        text, sizeof text, "x11:%lx",
        static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window_))));
    return text;
  }

  GtkWidget* window_ = nullptr;
};

TEST_F(PrintLinux, AcceptedDialogHandsTheExactBytesToThePortalThroughAnUnlinkedFile) {
  FakePortal portal("accept");
  Outcome outcome = print(kPdf, "Quarterly report", window_);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.message, "");

  const std::string log = portal.log();
  const std::string token_form =
      "vureri_print_[0-9a-f]{8}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}_"
      "[0-9a-f]{12}";
  const std::string parent = x11_parent();
  EXPECT_NE(parent.find_first_not_of("x11:"), std::string::npos);
  EXPECT_THAT(log, ::testing::ContainsRegex("PreparePrint parent=\\[" + parent +
                                            "\\] title=\\[Quarterly report\\] handle_token=\\[" +
                                            token_form + "\\] modal=true token=none"));
  EXPECT_THAT(log, ::testing::ContainsRegex("Print parent=\\[" + parent +
                                            "\\] title=\\[Quarterly report\\] handle_token=\\[" +
                                            token_form + "\\] modal=true token=uint32 4242"));
  // The file has no name left, only the owner may read it, and it is read from the start.
  EXPECT_NE(log.find("fd links=0 mode=600 offset=0"), std::string::npos) << log;
  EXPECT_EQ(portal.printed(), kPdf);
  EXPECT_TRUE(leftover_print_files().empty());
}

// The spool file exists before the print data is written; a side program started meanwhile must
// not inherit it, so it is close-on-exec from its creation on.
TEST(PrintLinuxSpool, TheSpoolFileIsUnlinkedOwnerOnlyAndCloseOnExec) {
  char* error = nullptr;
  const int fd = vureri_print_spool_file(&error);
  ASSERT_GE(fd, 0) << (error != nullptr ? error : "");
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_TRUE(leftover_print_files().empty());
}

TEST_F(PrintLinux, EachRequestHasItsOwnHandleToken) {
  FakePortal portal("accept");
  ASSERT_EQ(print(kPdf, "t", window_).result, 0);
  std::string log = portal.log();
  auto token_at = [&](std::size_t from) {
    auto start = log.find("handle_token=[", from) + 14;
    return log.substr(start, log.find(']', start) - start);
  };
  EXPECT_NE(token_at(log.find("PreparePrint")), token_at(log.find("\nPrint ")));
}

struct ModeCase {
  const char* mode;
  int result;
  const char* message;
  bool closed;   // the shim sent Close to the request
  bool printed;  // the dialog was accepted, so Print was called
};
void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.mode;
}

class PrintLinuxModes : public PrintLinux, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PrintLinuxModes, AnswerOfThePortalDecidesTheOutcome) {
  const ModeCase& c = GetParam();
  FakePortal portal(c.mode);
  Outcome outcome = print(kPdf, "Title", window_);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.message, c.message);
  // Only an accepted dialog reaches Print; no temporary file is made otherwise.
  EXPECT_EQ(portal.log().find("\nPrint ") != std::string::npos, c.printed) << portal.log();
  EXPECT_TRUE(leftover_print_files().empty());
  if (c.closed) {
    EXPECT_TRUE(portal.eventually_logs("Close /org/freedesktop/portal/desktop/request/"));
  } else {
    EXPECT_EQ(portal.log().find("Close"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Portal, PrintLinuxModes,
    ::testing::Values(
        // The Response codes of the dialog: 1 is the Cancel button, 2 is Escape or the title-bar
        // close button of the GTK backend's dialog; both are the user's "no".
        ModeCase{"cancel", 1, "", false, false}, ModeCase{"dismiss", 1, "", false, false},
        ModeCase{"fail", -1, "Native printing failed: The system could not submit the print job.",
                 true, false},
        // After an accepted dialog, 2 from Print is no choice of the user's: the job failed.
        ModeCase{"printfail", -1,
                 "Native printing failed: The system could not submit the print job.", true, true},
        // A Response for another request's path is not ours.
        ModeCase{"stray", 1, "", false, false},
        // Only the portal's owner may answer: another connection's early Response is ignored.
        ModeCase{"nonowner", 1, "", false, false},
        // The path the portal returns wins over the predicted one.
        ModeCase{"otherpath", 1, "", false, false},
        ModeCase{"notoken", -1,
                 "Native printing failed: The system print service did not return a print token.",
                 false, false},
        ModeCase{"badtoken", -1,
                 "Native printing failed: The system print service did not return a print token.",
                 false, false},
        ModeCase{"vanish", -1, "Native printing failed: The system print service disconnected.",
                 false, false}),
    [](const auto& test_info) { return std::string(test_info.param.mode); });

TEST_F(PrintLinux, WithoutAWindowTheParentIsEmpty) {
  FakePortal portal("cancel");
  EXPECT_EQ(print(kPdf, "Title", nullptr).result, 1);
  EXPECT_NE(portal.log().find("PreparePrint parent=[] title=[Title]"), std::string::npos);
}

TEST_F(PrintLinux, WithoutAPortalTheCallFailsWithGiosText) {
  Outcome outcome = print(kPdf, "Title", window_);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_TRUE(outcome.message.starts_with("Native printing failed: ")) << outcome.message;
  EXPECT_GT(outcome.message.size(), std::string("Native printing failed: ").size());
  EXPECT_TRUE(leftover_print_files().empty());
}

TEST_F(PrintLinux, BytesThatAreNoPdfNeverReachTheBus) {
  FakePortal portal("accept");
  for (const std::string& bytes : {std::string("%PDF"), std::string("%PDX-1.7"), std::string()}) {
    Outcome outcome = print(bytes, "Title", window_);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.message, "Printing requires a PDF document.");
  }
  EXPECT_EQ(portal.log(), "");
}

TEST_F(PrintLinux, SmallErrorBufferHoldsTheCutMessage) {
  FakePortal portal("fail");
  Outcome outcome = print(kPdf, "Title", window_, 16);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.message, "Native printing");
}

// Ends the print as the program does when it quits, once the fake portal holds the request: a
// Close sent before the portal has registered the request's object never reaches the fake. Checked
// on the program's own loop every 20 ms; `ticks` counts the checks and `depth` notes the loop depth
// they ran at. The print is ended no earlier than after `min_ticks` checks, and at the latest after
// a test step's limit, which only keeps a portal that never registers the request from hanging
// the test.
struct AbortOnceHeld {
  const FakePortal& portal;
  int min_ticks = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  int ticks = 0;
  int depth = -1;
  bool aborted = false;
  bool held = false;
  guint source = 0;

  // A print that ended on its own leaves the check behind; it must not outlive this record.
  ~AbortOnceHeld() {
    if (source != 0) g_source_remove(source);
  }
  void start() {
    source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<AbortOnceHeld*>(data);
          ++self->ticks;
          self->depth = g_main_depth();
          self->held = self->portal.holds_request();
          const bool hung =
              std::chrono::steady_clock::now() - self->began > test_support::kStepLimit;
          if (!hung && (self->ticks < self->min_ticks || !self->held)) return G_SOURCE_CONTINUE;
          self->aborted = true;
          self->source = 0;
          vureri_print_abort();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

// The dialog is awaited without a nested main loop: while it is open, the program's own loop keeps
// dispatching at its own depth, and the outcome arrives there.
TEST_F(PrintLinux, TheOpenDialogHoldsNoLoopOfItsOwn) {
  FakePortal portal("hang");
  struct Seen {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int result = 99;
    std::string message;
    int ticks_at_outcome = -1;
  } seen;
  AbortOnceHeld abort{.portal = portal, .min_ticks = 10};
  struct Both {
    Seen& seen;
    AbortOnceHeld& abort;
  } both{seen, abort};
  vureri_print_pdf_start(
      reinterpret_cast<const unsigned char*>(kPdf.data()), kPdf.size(), "Title", window_,
      [](int result, const char* error, void* data) {
        auto* b = static_cast<Both*>(data);
        b->seen.result = result;
        b->seen.message = error != nullptr ? error : "";
        b->seen.ticks_at_outcome = b->abort.ticks;
        g_main_loop_quit(b->seen.loop);
      },
      &both);
  abort.start();
  g_main_loop_run(seen.loop);
  g_main_loop_unref(seen.loop);
  // The loop kept running its own sources while the dialog was open, and the outcome came only
  // once the print was ended.
  EXPECT_TRUE(abort.held) << "the fake portal never held the request";
  EXPECT_TRUE(abort.aborted);
  EXPECT_GE(seen.ticks_at_outcome, 10);
  EXPECT_EQ(seen.ticks_at_outcome, abort.ticks);
  EXPECT_EQ(abort.depth, 1);
  EXPECT_EQ(seen.result, -1);
  EXPECT_EQ(seen.message,
            "Native printing failed: The print was stopped because the program is quitting.");
  EXPECT_TRUE(portal.eventually_logs("Close /org/freedesktop/portal/desktop/request/"));
}

TEST_F(PrintLinux, QuittingWhileTheDialogIsOpenClosesTheRequest) {
  FakePortal portal("hang");
  AbortOnceHeld abort{.portal = portal};
  abort.start();
  Outcome outcome = print(kPdf, "Title", window_);
  EXPECT_TRUE(abort.held) << "the fake portal never held the request";
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.message,
            "Native printing failed: The print was stopped because the program is quitting.");
  EXPECT_TRUE(portal.eventually_logs("Close /org/freedesktop/portal/desktop/request/"));
}

}  // namespace
