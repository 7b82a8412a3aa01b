#pragma once
// Managed state: one shared object per type, registered once and looked up by type from any
// thread for the life of the application.
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "common/guarded.h"

namespace wv {

// Readable name of a type ("host::PendingDocuments").
[[nodiscard]] std::string type_name(const std::type_info& type);

// "state() called before manage() for <type>".
[[nodiscard]] std::string state_before_manage_text(const std::type_info& type);

// The error of a command whose managed-state parameter `parameter` is not registered:
// "state not managed for field `<parameter>` on command `<command>`: register the state before
// the page can call the command".
[[nodiscard]] std::string state_not_managed_text(std::string_view parameter,
                                                 std::string_view command);

// Writes the message to standard error and ends the process without unwinding (exit status 101).
[[noreturn]] void stop_program(const std::string& message);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. False (and `value` is dropped) when a state of that
  // type is registered already: the first registration stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.lock()
        ->emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T, class... A>
  bool manage_new(A&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<A>(args)...));
  }

  // The state of type T, or null when none is registered.
  template <class T>
  [[nodiscard]] T* try_state() const {
    auto states = states_.read();
    auto found = states->find(std::type_index(typeid(T)));
    return found == states->end() ? nullptr : static_cast<T*>(found->second.get());
  }

  // The state of type T; stops the program with state_before_manage_text when none is
  // registered, since asking for one that was never registered is a fault of the program.
  template <class T>
  [[nodiscard]] T& state() const {
    if (T* found = try_state<T>()) return *found;
    stop_program(state_before_manage_text(typeid(T)));
  }

 private:
  // A registration is one insertion, whole or not at all.
  guarded::Mutex<std::unordered_map<std::type_index, std::shared_ptr<void>>,
                 guarded::Poisoning::off>
      states_;
};

}  // namespace wv
