#pragma once
// A drag source of another X client, as a file manager would be: on a connection of its own to the
// display it owns the drag selection, speaks the XDND protocol (version 5) to one target window
// and hands out each of its offered types (a `text/uri-list` unless told otherwise) whenever the
// target asks for it. The test drives each step.
#include <string>
#include <vector>

struct _XDisplay;

namespace test_support {

class XdndSource {
 public:
  // Connects to $DISPLAY and offers `uris` (one per line of the uri list).
  explicit XdndSource(std::vector<std::string> uris);
  // Connects to $DISPLAY and offers `data` as the only type `type` (such as `_NETSCAPE_URL`, with
  // which a browser offers a link as its address, a line feed and its title).
  XdndSource(std::string type, std::string data);
  // One type the drag offers and the bytes it hands out for it.
  struct Offer {
    std::string type;
    std::string data;
  };
  // Connects to $DISPLAY and offers every type of `offers`, in that order of preference, as a
  // browser offers a dragged link in several forms at once.
  explicit XdndSource(std::vector<Offer> offers);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  using XWindow = unsigned long;

  [[nodiscard]] bool connected() const { return display_ != nullptr; }
  // Whether a top-level window titled `title` that announces XDND is on the display, so that a
  // refused `enter` can be told from a window that is not there (yet).
  [[nodiscard]] bool can_reach(const std::string& title) const { return find_target(title) != 0; }

  // The drag enters the top-level window titled `title` (which must announce XDND) at the point
  // (x, y) of the window's own coordinates; waits for the window's status and answers whether it
  // accepts the drop there. False also when no such window exists.
  [[nodiscard]] bool enter(const std::string& title, int x, int y);
  // The pointer moves to (x, y) of the window's coordinates; answers like `enter`.
  [[nodiscard]] bool move(int x, int y);
  // The drag goes away without a drop.
  void leave();
  // Drops; waits until the target says it has finished and answers whether it took the drop.
  [[nodiscard]] bool drop();

 private:
  [[nodiscard]] XWindow find_target(const std::string& title) const;
  // Answers the target's requests for the uri list until it sends `message` (true, with the
  // message's flags) or the step limit runs out (false).
  bool await(const char* message, long& flags);
  void send(const char* message, long l1, long l2, long l3, long l4);

  _XDisplay* display_ = nullptr;
  XWindow source_ = 0;
  XWindow target_ = 0;
  std::vector<Offer> offers_;
};

}  // namespace test_support
