#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace env {
// Read access to environment variables. Code that reads the environment takes one of these, so
// tests hand it a fixed set instead of changing the process's environment.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or nothing when it is unset. An empty value is a value.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
  // The value when it is set and not empty.
  [[nodiscard]] std::optional<std::string> non_empty(std::string_view name) const;
};

// The environment of this process, read at each call.
[[nodiscard]] const Environment& process();

// A fixed set of variables; everything else is unset.
class Fixed final : public Environment {
 public:
  Fixed() = default;
  Fixed(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  Fixed& set(std::string name, std::string value);
  Fixed& unset(const std::string& name);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};
}  // namespace env
