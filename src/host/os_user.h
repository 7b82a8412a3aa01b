#pragma once
// Who runs the program: the account name and display name that the page attributes edits to.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/env.h"

namespace os_user {

// The answer of `current_os_actor`.
struct OsActor {
  std::string id;    // the account, prefixed by "DOMAIN\" where a domain is known
  std::string name;  // the display name, else the account name
};

[[nodiscard]] nlohmann::json to_json(const OsActor& actor);

// The variable's value with invalid UTF-8 replaced and Unicode white space trimmed from both ends;
// absent when unset or blank.
[[nodiscard]] std::optional<std::string> non_empty_env(const env::Environment& environment,
                                                       std::string_view name);

// The display name of the user who runs the process (its real user id, whatever the environment
// says), formed from the password database's comment field.
[[nodiscard]] std::optional<std::string> display_name(std::string_view account);

// The display name that a comment (gecos) field gives for `account`: the text before the first
// comma, with every "&" replaced by the capitalised account name, trimmed; absent when blank.
[[nodiscard]] std::optional<std::string> display_name_from_gecos(std::string_view gecos,
                                                                 std::string_view account);

// Names the local user from the environment and the password database; never fails.
[[nodiscard]] OsActor current_os_actor(const env::Environment& environment);

// As above, with the display-name lookup supplied by the caller.
using DisplayNameLookup = std::optional<std::string> (*)(std::string_view account);
[[nodiscard]] OsActor current_os_actor(const env::Environment& environment,
                                       DisplayNameLookup lookup);

}  // namespace os_user
