// The tab-drag shim's view of the pointer and the keyboard on a virtual X display, with the
// button and key pressed through XTest as a user would.
#include "native/tabs_linux.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace {

class TabsShim : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    display_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(display_, &event_base, &error_base, &major, &minor));
  }
  void TearDown() override {
    // Nothing stays pressed for the next test.
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Escape), False, CurrentTime);
    XSync(display_, False);
  }

 public:
  void button1(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void escape(bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Escape), down ? True : False,
                      CurrentTime);
    XSync(display_, False);
  }
  // Lets GTK take in what the server sent, until `done` holds (a bounded number of turns).
  static bool settle(const std::function<bool()>& done) {
    for (int turn = 0; turn < 2000; ++turn) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (done()) return true;
      g_usleep(1000);
    }
    return false;
  }
  static std::pair<int, int> pointer() {
    unsigned char button = 9, esc = 9;
    vureri_live_pointer(&button, &esc);
    return {button, esc};
  }

 protected:
  Display* display_ = nullptr;
};

TEST_F(TabsShim, PointerReportsButtonOneAndEscapeAsTheyArePressedAndReleased) {
  struct Step {
    const char* name;
    std::function<void(TabsShim&)> act;
    std::pair<int, int> expected;  // button 1, Escape
  };
  const Step steps[] = {
      {"nothing pressed", [](TabsShim&) {}, {0, 0}},
      {"button pressed", [](TabsShim& t) { t.button1(true); }, {1, 0}},
      {"Escape pressed too", [](TabsShim& t) { t.escape(true); }, {1, 1}},
      {"button released", [](TabsShim& t) { t.button1(false); }, {0, 1}},
      {"Escape released", [](TabsShim& t) { t.escape(false); }, {0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*this);
    EXPECT_EQ(pointer(), step.expected);
  }
}

TEST_F(TabsShim, WidgetsOnAnX11DisplayAndWithoutOneAreInMoveMode) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  EXPECT_EQ(vureri_live_mode(window), 1);
  EXPECT_EQ(vureri_live_mode(nullptr), 1);
  gtk_widget_destroy(window);
}

// An Escape press that reaches a configured window is remembered after the key comes up, until
// the next drag begins.
TEST_F(TabsShim, EscapeSeenByAConfiguredWindowLastsUntilTheNextBegin) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  vureri_live_configure(window, "main", nullptr);
  gtk_widget_show_all(window);
  ASSERT_TRUE(settle([&] { return gtk_widget_get_mapped(window) != FALSE; }));
  // Without a window manager the keyboard focus follows the pointer to the window.
  XTestFakeMotionEvent(display_, -1, 50, 50, CurrentTime);
  XSync(display_, False);
  settle([] { return false; });

  escape(true);
  escape(false);
  EXPECT_TRUE(settle([&] { return pointer().second == 1; }))
      << "the released Escape key is no longer reported";

  // On X11, with the button up, the drag starts nothing but still counts as begun.
  EXPECT_EQ(vureri_live_begin(window, window, 10, 10), 1);
  EXPECT_EQ(pointer(), std::make_pair(0, 0));
  gtk_widget_destroy(window);
}

}  // namespace
