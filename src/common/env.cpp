/*
 * Implements environment reading: non_empty builds on whatever get an implementation provides,
 * process() hands out one shared reader of the live environment, and Fixed keeps its variables in
 * a map.
 */
#include "common/env.h"

#include <cstdlib>

namespace env {
std::optional<std::string> Environment::non_empty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

namespace {
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a null-terminated name, so the view is copied into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};
}  // namespace

const Environment& process() {
  static const ProcessEnvironment instance;
  return instance;
}

Fixed& Fixed::set(std::string name, std::string value) {
  vars_[std::move(name)] = std::move(value);
  return *this;
}

Fixed& Fixed::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::optional<std::string> Fixed::get(std::string_view name) const {
  // The map's transparent comparator lets find take the string_view without building a string.
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}
}  // namespace env
