#include "webview/windows_view.h"

#include <algorithm>

namespace wv {

bool WindowRegistry::add(std::string label) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.label == label) return false;
  entries_.push_back({std::move(label), false});
  return true;
}

bool WindowRegistry::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase(focus_order_, label);
  return std::erase_if(entries_, [&](const Entry& entry) { return entry.label == label; }) > 0;
}

void WindowRegistry::set_focused(std::string_view label, bool focused) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.label == label; });
  if (found == entries_.end()) return;
  found->focused = focused;
  if (focused) {
    std::erase(focus_order_, label);
    focus_order_.insert(focus_order_.begin(), std::string(label));
  }
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.label);
  return out;
}

bool WindowRegistry::contains(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.label == label; });
}

std::optional<bool> WindowRegistry::is_focused(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.label == label) return entry.focused;
  return std::nullopt;
}

std::optional<std::string> WindowRegistry::focused() const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.focused) return entry.label;
  return std::nullopt;
}

std::optional<std::string> WindowRegistry::last_focused() const {
  std::lock_guard lock(mutex_);
  if (focus_order_.empty()) return std::nullopt;
  return focus_order_.front();
}

}  // namespace wv
