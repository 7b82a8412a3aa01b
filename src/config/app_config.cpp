/*
 * Parses the strict version and http(s) address texts the configuration uses, and assembles the
 * application context from compiled-in constants. `build` fills an AppConfiguration field by
 * field. It parses the development address and the version string on the way, so a malformed
 * constant comes back as an error rather than as a context. It then pairs the configuration with a
 * package description, the default window icon and the address of the permission table, and stores
 * the asset table it was given.
 */
#include "config/app_config.h"

#include <charconv>

#include "common/try.h"
#include "config/window_icon.h"

namespace app_config {

// Linear scan with byte-for-byte comparison, so "Main" or "main " find nothing; the first window
// with the label wins.
std::optional<WindowSettings> AppConfiguration::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return w;
  return std::nullopt;
}

// Pre-release and build parts appear only when non-empty: 1, 2, 3 with "rc.1" and "build.5" gives
// "1.2.3-rc.1+build.5", while 1, 8, 1 alone gives "1.8.1".
std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

[[nodiscard]] std::expected<std::uint64_t, std::string> version_number(std::string_view part,
                                                                       std::string_view whole) {
  std::uint64_t value = 0;
  // A lone "0" passes but "01" does not, which from_chars alone would accept.
  bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Rejects an empty part, a leading zero, a value beyond 64 bits (result_out_of_range) and
  // trailing characters, as in "1.4" or "8x", which leave ptr short of the end.
  if (part.empty() || leading_zero || ec != std::errc() || ptr != part.data() + part.size())
    return std::unexpected("invalid semantic version " + std::string(whole));
  return value;
}

// Dot-separated identifiers of ASCII letters, digits and '-', none empty: "rc.1" passes, while "",
// "a..b" and a trailing dot fail.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The build part is cut at the first '+' before '-' is searched, so a hyphen inside the build part
// never starts a pre-release; the pre-release runs from the first '-' and may hold further
// hyphens.
std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    if (!valid_identifiers(v.build))
      return std::unexpected("invalid semantic version " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    if (!valid_identifiers(v.pre))
      return std::unexpected("invalid semantic version " + std::string(text));
    core = core.substr(0, dash);
  }
  // Only two dots are located, so "1.8" fails here, and a third dot lands inside the patch part,
  // where version_number rejects it. "-1.8.1" fails because its core before the dash is empty.
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::unexpected("invalid semantic version " + std::string(text));
  auto major = PV_TRY(version_number(core.substr(0, d1), text));
  auto minor = PV_TRY(version_number(core.substr(d1 + 1, d2 - d1 - 1), text));
  auto patch = PV_TRY(version_number(core.substr(d2 + 1), text));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto bad = [&] { return std::unexpected("invalid URL " + std::string(text)); };
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad();
  url.scheme = text.substr(0, sep);
  if (url.scheme != "http" && url.scheme != "https") return bad();
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.port = url.scheme == "https" ? 443 : 80;
  // The last ':' splits off the port. The digits must be present, all numeric and at most 65535,
  // so "a:99999" fails, and ":80" leaves an empty host that fails below.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || port > 65535)
      return bad();
    url.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return bad();
  // Only ASCII letters, digits, '.' and '-' are allowed, so spaces, '@' and bracketed addresses
  // are refused.
  for (char c : authority)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return bad();
  url.host = authority;
  return url;
}

}  // namespace app_config

namespace app_context {

using namespace app_config;

namespace {

// The public half of the update signing key: the Base64 text of a minisign public-key file (a
// comment line with the key identifier, then the algorithm tag, identifier and Ed25519 key).
constexpr const char* updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNERTA1QkFDMzI5MDQ0RDYKUldUV1JKQXlyRnZnUG"
    "ZQNnJWL09p"
    "NFB2MjVnV3FiQlUrQnl3aElCTU9nZSsvaXo1Ykw0d1U1SlQK";

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.title = "Penvora";
  w.url = "index.html";
  w.width = 1440;
  w.height = 940;
  w.min_width = 900;
  w.min_height = 620;
  w.create = false;
  w.decorations = false;
  return w;
}

}  // namespace

std::expected<ApplicationContext, std::string> build(AssetTable assets) {
  AppConfiguration config;
  config.product_name = app_config::product_name;
  config.main_binary_name = "penvora-app";
  config.version = app_config::version;
  config.identifier = app_config::identifier;
  config.windows.push_back(main_window());

  config.security.csp = content_security_policy;
  // The first capability is referred to by name, the second is given inline.
  config.security.capabilities = {{"desktop", false}, {"penvora-large-text-ranges", true}};

  auto dev_url = PV_TRY(parse_url("http://127.0.0.1:1420/"));
  config.build.dev_url = dev_url;
  config.build.frontend_dist = "../dist";

  config.bundle.active = true;
  config.bundle.icons = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.png"};
  config.bundle.external_bin = {"binaries/penvora", "binaries/penvora-ofd-service"};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({"https://updates.tavrex.com/updates/latest.json"});
  updater["pubkey"] = updater_public_key;
  updater["windows"] = {{"installMode", "passive"}};
  config.plugins["updater"] = std::move(updater);

  // config.version and the package version come from the same constant; the test checks that
  // text() gives it back unchanged.
  auto version = PV_TRY(parse_version(app_config::version));
  PackageDescription package{"Penvora", version, "Mirlet", "Sylvantic Vureri desktop shell",
                             "zel-office-desktop-app"};

  // Only the address is kept; the table is compiled-in data that outlives the context.
  const permissions::Table& table = permissions::compiled_in();

  return ApplicationContext{std::move(config), std::move(package), window_icon::rgba(), &table,
                            assets};
}

}  // namespace app_context
