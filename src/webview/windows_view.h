#pragma once
// A read-only, thread-safe view of the open windows: which labels exist, which window has the
// input focus and which had it last. The main thread keeps it current as windows are created,
// focused and destroyed; other threads (the control channel's serving threads) read it without
// touching GTK. A window leaves the view as soon as its destruction is requested.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"

namespace wv {

class WindowsView {
 public:
  virtual ~WindowsView() = default;
  // Labels of the open windows, in creation order.
  [[nodiscard]] virtual std::vector<std::string> labels() const = 0;
  [[nodiscard]] virtual bool contains(std::string_view label) const = 0;
  // Whether the window has the input focus; nothing when no such window is open.
  [[nodiscard]] virtual std::optional<bool> is_focused(std::string_view label) const = 0;
  // The window that has the input focus now, if any.
  [[nodiscard]] virtual std::optional<std::string> focused() const = 0;
  // The open window that had the focus most recently (it may still have it), if any.
  [[nodiscard]] virtual std::optional<std::string> last_focused() const = 0;
};

// The registry behind the view. The layer owns one; tests use it directly as a fake, since it
// has no GTK in it.
class WindowRegistry final : public WindowsView {
 public:
  // Adds a label; false when it is taken already.
  bool add(std::string label);
  // Removes a label (destruction requested); false when it was not there.
  bool remove(std::string_view label);
  // Records a focus change of an open window; unknown labels are ignored.
  void set_focused(std::string_view label, bool focused);

  [[nodiscard]] std::vector<std::string> labels() const override;
  [[nodiscard]] bool contains(std::string_view label) const override;
  [[nodiscard]] std::optional<bool> is_focused(std::string_view label) const override;
  [[nodiscard]] std::optional<std::string> focused() const override;
  [[nodiscard]] std::optional<std::string> last_focused() const override;

 private:
  struct Entry {
    std::string label;
    bool focused = false;
  };
  struct Windows {
    std::vector<Entry> entries;
    std::vector<std::string> focus_order;  // most recent first, open windows only
  };
  // Every request of the control channel reads the registry, so it must stay usable: a change
  // that stopped half-way can at worst leave a window out of the focus order.
  guarded::Mutex<Windows, guarded::Poisoning::off> windows_;
};

}  // namespace wv
