/*
 * Plays the source side of an XDND drag on a display connection of its own. The constructor opens
 * the display, creates a 1×1 window, publishes each offered type's atom in XdndTypeList and takes
 * ownership of XdndSelection. `enter` finds the target top-level window by title and XdndAware,
 * sends XdndEnter and then hands over to `move`. `move` and `drop` each send one client message
 * and block in `await`, which serves the target's selection requests from the offers while waiting
 * for XdndStatus or XdndFinished. `target_` is set only by `enter`, so `move`, `leave` and `drop`
 * act on whatever window the last `enter` found.
 */
#include "support/xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/poll.h"

namespace test_support {

namespace {

// Protocol version, shifted left by 24 into the top byte of XdndEnter's first data word by
// `enter`.
constexpr long kXdndVersion = 5;

// Serves one selection request by writing the first offer whose type atom equals the requested
// target into the requestor's property as 8-bit data. A SelectionNotify is sent in every case; its
// property stays None, which is a refusal, when no offer matches or the requestor named no
// property.
void answer(Display* display, const XSelectionRequestEvent& request,
            const std::vector<XdndSource::Offer>& offers) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  for (const auto& offer : offers) {
    // Interning with False creates the atom if it is absent, so the offer and the request are
    // matched by type name.
    if (request.target != XInternAtom(display, offer.type.c_str(), False) ||
        request.property == None)
      continue;
    XChangeProperty(display, request.requestor, request.property, request.target, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(offer.data.data()),
                    static_cast<int>(offer.data.size()));
    reply.xselection.property = request.property;
    break;
  }
  // Sent for refusals too, so the requestor gets an answer either way.
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

namespace {
// Ends every URI with CRLF, so {"a", "b"} becomes "a\r\nb\r\n".
std::string uri_list(const std::vector<std::string>& uris) {
  std::string list;
  for (const auto& uri : uris) list += uri + "\r\n";
  return list;
}
}  // namespace

XdndSource::XdndSource(std::vector<std::string> uris)
    : XdndSource("text/uri-list", uri_list(uris)) {}

XdndSource::XdndSource(std::string type, std::string data)
    : XdndSource(std::vector<Offer>{{std::move(type), std::move(data)}}) {}

XdndSource::XdndSource(std::vector<Offer> offers) : offers_(std::move(offers)) {
  display_ = XOpenDisplay(nullptr);
  // Without a display nothing else is created; `connected()` then reports false and the destructor
  // skips cleanup.
  if (!display_) return;
  // The window is never mapped; it only names the source in messages and owns the selection.
  source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  // The enter message has room for three types; a target reads a longer list from the source
  // window's XdndTypeList.
  std::vector<Atom> types;
  for (const auto& offer : offers_)
    types.push_back(XInternAtom(display_, offer.type.c_str(), False));
  XChangeProperty(display_, source_, XInternAtom(display_, "XdndTypeList", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(types.data()),
                  static_cast<int>(types.size()));
  // Owning XdndSelection routes the target's conversion requests to this connection as
  // SelectionRequest events, which `await` answers.
  XSetSelectionOwner(display_, XInternAtom(display_, "XdndSelection", False), source_, CurrentTime);
  XFlush(display_);
}

XdndSource::~XdndSource() {
  if (!display_) return;
  XDestroyWindow(display_, source_);
  XCloseDisplay(display_);
}

// Client messages in format 32 carry five longs. Word 0 is always the source window, as XDND
// requires, and the caller's four values fill words 1 to 4.
void XdndSource::send(const char* message, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display_;
  event.xclient.window = target_;
  event.xclient.message_type = XInternAtom(display_, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(source_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display_, target_, False, NoEventMask, &event);
  XFlush(display_);
}

// Polled by `wait_for` every 5 ms up to `kStepLimit`. Each poll drains the pending events,
// answering selection requests so the target can fetch data before it replies, and discards any
// other event.
bool XdndSource::await(const char* message, long& flags) {
  Atom wanted = XInternAtom(display_, message, False);
  bool seen = false;
  bool ended = wait_for(
      [&] {
        // Reading stops once the wanted message is seen, so later events stay queued for the next
        // `await`.
        while (!seen && XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == SelectionRequest) {
            answer(display_, event.xselectionrequest, offers_);
          } else if (event.type == ClientMessage && event.xclient.message_type == wanted) {
            flags = event.xclient.data.l[1];
            seen = true;
          }
        }
        return seen;
      },
      kStepLimit, std::chrono::milliseconds(5));
  // `seen` is checked as well as `wait_for`'s result, and `flags` is only meaningful when this
  // returns true.
  return ended && seen;
}

// Searches only the root window's direct children. It takes the first child whose WM_NAME equals
// `title` and that has an XdndAware property, and returns 0 when the tree query fails or nothing
// matches.
XdndSource::XWindow XdndSource::find_target(const std::string& title) const {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
    return 0;
  Atom aware = XInternAtom(display_, "XdndAware", False);
  XWindow found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    bool named = XFetchName(display_, children[i], &name) && name && title == name;
    if (name) XFree(name);
    if (!named) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* value = nullptr;
    // Only the property's presence counts (type not None); the version it holds is not read.
    if (XGetWindowProperty(display_, children[i], aware, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &left, &value) == Success &&
        type != None)
      found = children[i];
    if (value) XFree(value);
  }
  if (children) XFree(children);
  return found;
}

bool XdndSource::enter(const std::string& title, int x, int y) {
  target_ = find_target(title);
  if (!target_) return false;
  // XdndEnter carries at most three type atoms, in words 2 to 4; unused slots stay 0.
  long types[3] = {0, 0, 0};
  for (std::size_t i = 0; i < offers_.size() && i < 3; ++i)
    types[i] = static_cast<long>(XInternAtom(display_, offers_[i].type.c_str(), False));
  // Bit 0 of word 1 tells the target to read XdndTypeList instead; four offers, for instance, set
  // it and still send only the first three atoms.
  long more = offers_.size() > 3 ? 1 : 0;
  send("XdndEnter", (kXdndVersion << 24) | more, types[0], types[1], types[2]);
  return move(x, y);
}

bool XdndSource::move(int x, int y) {
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  // XdndPosition wants root coordinates. If the window sits at root (100, 50), the point (10, 20)
  // becomes (110, 70) and is packed as (110 << 16) | 70.
  XTranslateCoordinates(display_, target_, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                        &child);
  send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
       XInternAtom(display_, "XdndActionCopy", False));
  long flags = 0;
  // Bit 0 of XdndStatus's flags is the target's accept bit.
  return await("XdndStatus", flags) && (flags & 1);
}

void XdndSource::leave() {
  // No wait follows, because a target sends no reply to XdndLeave.
  send("XdndLeave", 0, 0, 0, 0);
}

bool XdndSource::drop() {
  send("XdndDrop", 0, CurrentTime, 0, 0);
  long flags = 0;
  // Bit 0 of XdndFinished's flags says whether the target accepted the drop.
  return await("XdndFinished", flags) && (flags & 1);
}

}  // namespace test_support
