/*
 * Tracks window labels in insertion order, each with a focus flag, plus a most-recent-first focus
 * order. focused() reports a window flagged focused now; last_focused() reports the latest one to
 * gain focus that is still registered, even after it has lost focus.
 */
#include "webview/windows_view.h"

#include <algorithm>

namespace wv {

// A duplicate label returns false and changes nothing; new entries start unfocused.
bool WindowRegistry::add(std::string label) {
  auto windows = windows_.lock();
  for (const auto& entry : windows->entries)
    if (entry.label == label) return false;
  windows->entries.push_back({std::move(label), false});
  return true;
}

bool WindowRegistry::remove(std::string_view label) {
  auto windows = windows_.lock();
  // Dropping the label from the focus order as well keeps last_focused from naming a removed
  // window.
  std::erase(windows->focus_order, label);
  return std::erase_if(windows->entries, [&](const Entry& entry) { return entry.label == label; }) >
         0;
}

void WindowRegistry::set_focused(std::string_view label, bool focused) {
  auto windows = windows_.lock();
  auto found = std::find_if(windows->entries.begin(), windows->entries.end(),
                            [&](const Entry& entry) { return entry.label == label; });
  // Unknown labels are ignored.
  if (found == windows->entries.end()) return;
  found->focused = focused;
  // Gaining focus moves the label to the front: with order [a, b], b gaining focus gives [b, a].
  // Losing focus leaves the order alone.
  if (focused) {
    std::erase(windows->focus_order, label);
    windows->focus_order.insert(windows->focus_order.begin(), std::string(label));
  }
}

std::vector<std::string> WindowRegistry::labels() const {
  auto windows = windows_.read();
  std::vector<std::string> out;
  for (const auto& entry : windows->entries) out.push_back(entry.label);
  return out;
}

bool WindowRegistry::contains(std::string_view label) const {
  auto windows = windows_.read();
  return std::any_of(windows->entries.begin(), windows->entries.end(),
                     [&](const Entry& entry) { return entry.label == label; });
}

std::optional<bool> WindowRegistry::is_focused(std::string_view label) const {
  auto windows = windows_.read();
  for (const auto& entry : windows->entries)
    if (entry.label == label) return entry.focused;
  return std::nullopt;
}

std::optional<std::string> WindowRegistry::focused() const {
  auto windows = windows_.read();
  // If several entries are flagged, the first in insertion order wins.
  for (const auto& entry : windows->entries)
    if (entry.focused) return entry.label;
  return std::nullopt;
}

std::optional<std::string> WindowRegistry::last_focused() const {
  auto windows = windows_.read();
  if (windows->focus_order.empty()) return std::nullopt;
  return windows->focus_order.front();
}

}  // namespace wv
