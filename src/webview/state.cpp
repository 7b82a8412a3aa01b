/*
 * Builds readable type names and the error texts of managed state, and ends the process on a
 * program fault.
 */
#include "webview/state.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace wv {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A failed demangling (nonzero status) keeps the mangled name; the buffer comes from malloc, so
  // it is freed.
  std::string out = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return out;
}

std::string state_before_manage_text(const std::type_info& type) {
  return "state() called before manage() for " + type_name(type);
}

std::string state_not_managed_text(std::string_view parameter, std::string_view command) {
  return "state not managed for field `" + std::string(parameter) + "` on command `" +
         std::string(command) + "`: register the state before the page can call the command";
}

void stop_program(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed first, because _Exit runs no destructors or exit handlers.
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace wv
