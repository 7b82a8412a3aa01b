#include "host/os_user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"

namespace os_user {
namespace {

constexpr std::string_view kFallbackAccount = "Local user";
constexpr std::size_t kPasswdBufferSize = 16384;

// The last name component of a path, ignoring trailing slashes and "." components; nothing when
// the path ends in "..", is the root or is empty.
std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && !(part == "." && !(parts.empty() && at == 0))) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::nullopt;
  return std::string(parts.back());
}

// The account name with its first character upper-cased by the full Unicode mapping, which can
// give more than one character (a sharp s becomes "SS"). The mapping ignores the locale, so an
// account starting with "i" reads "I" for a Turkish user as for anyone else.
std::string capitalised(std::string_view account) {
  if (account.empty()) return {};
  const utf8::Decoded first = utf8::decode(account);
  std::string out;
  unicode::append_upper(out, first.scalar);
  out.append(account.substr(first.length));
  return out;
}

}  // namespace

nlohmann::json to_json(const OsActor& actor) {
  return nlohmann::json{{"id", actor.id}, {"name", actor.name}};
}

std::optional<std::string> non_empty_env(const env::Environment& environment,
                                         std::string_view name) {
  auto value = environment.get(name);
  if (!value) return std::nullopt;
  std::string trimmed(unicode::trim(utf8::lossy(*value)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> display_name_from_gecos(std::string_view gecos,
                                                   std::string_view account) {
  std::string text = utf8::lossy(gecos);
  if (const auto comma = text.find(','); comma != std::string::npos) text.resize(comma);
  if (text.find('&') != std::string::npos) {
    const std::string replacement = capitalised(account);
    std::string replaced;
    for (char c : text) {
      if (c == '&') {
        replaced += replacement;
      } else {
        replaced.push_back(c);
      }
    }
    text = std::move(replaced);
  }
  std::string trimmed(unicode::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> display_name(std::string_view account) {
  // One attempt with a fixed buffer: an entry that does not fit simply has no display name.
  std::vector<char> buffer(kPasswdBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  if (!found->pw_gecos) return std::nullopt;
  return display_name_from_gecos(found->pw_gecos, account);
}

OsActor current_os_actor(const env::Environment& environment, DisplayNameLookup lookup) {
  std::optional<std::string> account;
  for (std::string_view name : {"USERNAME", "USER", "LOGNAME"}) {
    account = non_empty_env(environment, name);
    if (account) break;
  }
  if (!account) {
    // A set USERPROFILE decides on its own, even when it names no final component.
    auto home = non_empty_env(environment, "USERPROFILE");
    if (!home) home = non_empty_env(environment, "HOME");
    if (home) account = last_component(*home);
  }
  if (!account) account = std::string(kFallbackAccount);

  OsActor actor;
  if (auto domain = non_empty_env(environment, "USERDOMAIN")) {
    actor.id = *domain + "\\" + *account;
  } else {
    actor.id = *account;
  }
  auto name = lookup ? lookup(*account) : std::nullopt;
  actor.name = name ? std::move(*name) : *account;
  return actor;
}

OsActor current_os_actor(const env::Environment& environment) {
  return current_os_actor(environment, &display_name);
}

}  // namespace os_user
