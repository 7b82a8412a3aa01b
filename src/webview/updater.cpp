/*
 * Checks a list of update endpoints for a JSON release record, downloads the package it names for
 * this platform, verifies it against a minisign public key and writes it over the configured
 * target or the AppImage named by APPIMAGE. The free functions form a pipeline: check takes the
 * first endpoint that yields a readable record and keeps it only when its version is newer,
 * download fetches and verifies, and install verifies again and replaces the file. UpdaterPlugin
 * exposes these steps as page commands and keeps each found release as a PendingUpdate resource
 * addressed by an id. One shared Stop, cancelled when the app asks to exit, aborts transfers in
 * flight and blocks later installs.
 */
#include "webview/updater.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/fd.h"
#include "common/file_paths.h"
#include "common/guarded.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"
#include "webview/minisign.h"
#include "webview/resources.h"

namespace wv::updater {

// Owns one GCancellable for the life of a Stop; copying is deleted because the destructor drops
// the single reference taken at creation.
struct Stop::Native {
  GCancellable* cancellable = g_cancellable_new();
  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() { g_object_unref(cancellable); }
};

namespace {

using nlohmann::json;

// The key looked up under `platforms` in the release record; a record without it is an error,
// never a package for another platform.
constexpr const char* kPlatform = "linux-x86_64";

[[nodiscard]] std::expected<void, std::string> check_url(const Settings& settings,
                                                         const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    // A failed parse may leave `error` null, so a fixed text is used then and only an error that
    // was set is freed.
    std::string text = error ? error->message : "invalid address";
    if (error) g_error_free(error);
    return std::unexpected("the update address " + url + " is not valid: " + text);
  }
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if (scheme == "https") return {};
  if (scheme == "http" && settings.allow_loopback_http &&
      (host == "127.0.0.1" || host == "localhost"))
    return {};
  return std::unexpected("the update address " + url + " does not use https");
}

[[nodiscard]] std::expected<Bytes, std::string> http_get(const Settings& settings,
                                                         const std::string& url, const Stop& stop) {
  PV_TRY(check_url(settings, url));
  // Checked before connecting, so an earlier stop costs no network round trip; a stop during the
  // transfer cancels it through the shared cancellable instead.
  if (stop.requested()) return std::unexpected(std::string(kStopped));
  // The session gives up after 60 seconds; each path below releases the session, message, body and
  // error before returning.
  SoupSession* session =
      soup_session_new_with_options("timeout", 60u, "user-agent", "penvora-updater", nullptr);
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (!message) {
    g_object_unref(session);
    return std::unexpected("the update address " + url + " is not valid");
  }
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read(session, message, stop.native().cancellable, &error);
  guint status = soup_message_get_status(message);
  // Starts as an error and is overwritten by exactly one of the three branches.
  std::expected<Bytes, std::string> out = std::unexpected(std::string());
  if (!body) {
    out = std::unexpected("could not reach " + url + ": " +
                          (error ? error->message : "unknown error"));
  } else if (status != 200) {
    out = std::unexpected(url + " answered HTTP status " + std::to_string(status));
  } else {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(body, &size));
    // Copies the bytes out before the body is released below.
    out = Bytes(data, data + size);
  }
  if (body) g_bytes_unref(body);
  if (error) g_error_free(error);
  g_object_unref(message);
  g_object_unref(session);
  return out;
}

// A parsed version: its numeric parts and the text after the first dash, if there is one.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::string pre;
};

// Strips a leading v and any text after a plus; "v1.2.3-beta.1+abc" gives numbers 1, 2, 3 and pre
// "beta.1". Each part between dots must be a whole decimal number that fits in 64 bits.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version version;
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t start = 0;
  // The `<=` lets the part after the last dot be read; "1.2." ends with an empty part and is
  // refused, as is empty text.
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::uint64_t value = 0;
    auto part = text.substr(start, end - start);
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    version.numbers.push_back(value);
    start = end + 1;
  }
  if (version.numbers.size() != 3) return std::nullopt;
  return version;
}

[[nodiscard]] std::expected<Release, std::string> read_release(const Bytes& body,
                                                               const std::string& current) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = json_text::parse_text(text);
  if (!parsed) return std::unexpected("the update record is not valid JSON: " + parsed.error());
  const json& record = *parsed;
  // Yields a member only when the object has it as a string; a number or null under the key counts
  // as missing.
  auto text_member = [&](const json& object,
                         const char* key) -> std::expected<std::string, std::string> {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
      return std::unexpected(std::string("the update record has no text `") + key + "`");
    return object[key].get<std::string>();
  };
  Release release;
  release.current_version = current;
  release.version = PV_TRY(text_member(record, "version"));
  // Notes and date are optional: a missing or non-string one leaves the field at its default.
  if (auto notes = text_member(record, "notes")) release.notes = *notes;
  if (auto date = text_member(record, "pub_date")) release.date = *date;
  if (!record.contains("platforms") || !record["platforms"].is_object() ||
      !record["platforms"].contains(kPlatform))
    return std::unexpected(std::string("the update record has no package for ") + kPlatform);
  const json& platform = record["platforms"][kPlatform];
  // Both url and signature are required; the signature is only checked later, in download and
  // install.
  release.url = PV_TRY(text_member(platform, "url"));
  release.signature = PV_TRY(text_member(platform, "signature"));
  return release;
}

// Parses the configured key and the record's signature on each call, then checks the package
// bytes; a failure to parse either refuses the package.
[[nodiscard]] std::expected<void, std::string> verify_package(const Settings& settings,
                                                              const Release& release,
                                                              const Bytes& package) {
  auto key = PV_TRY(minisign::parse_public_key(settings.pubkey));
  auto signature = PV_TRY(minisign::parse_signature(release.signature));
  return minisign::verify(key, signature, package);
}

// An explicit target wins; otherwise APPIMAGE must be set and non-empty, or there is nothing to
// install over.
[[nodiscard]] std::expected<std::string, std::string> install_target(const Settings& settings) {
  if (!settings.target.empty()) return settings.target;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) return std::string(appimage);
  return std::unexpected(
      "this installation cannot update itself: it was not started from an AppImage");
}

// Writes the package beside the target, syncs it and renames it over the target in one step.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::string& target,
                                                            const Bytes& package) {
  const std::string owner = file_paths::file_name(target).value_or(std::string());
  // Mode 0755 keeps the replaced file executable.
  auto written = file_paths::write_atomic(target, package, {.owner = owner, .mode = 0755});
  if (written) return {};
  const auto& error = written.error();
  const char* what = "";
  // A failure at the stage step happened before the target was touched, so it gets its own
  // wording; each later step names itself in the shared message.
  switch (error.step) {
    case file_paths::WriteStep::stage:
      return std::unexpected("could not write the update beside " + target + ": " +
                             os_error::text(error.code));
    case file_paths::WriteStep::permissions:
      what = "set permissions";
      break;
    case file_paths::WriteStep::write:
      what = "write";
      break;
    case file_paths::WriteStep::sync:
      what = "sync";
      break;
    case file_paths::WriteStep::close:
      what = "close";
      break;
    case file_paths::WriteStep::rename:
      what = "rename";
      break;
  }
  return std::unexpected("could not install the update: " + std::string(what) + ": " +
                         os_error::text(error.code));
}

// One release the page holds between check, download and install.
class PendingUpdate final : public Resource {
 public:
  // The release is fixed once found; only the package slot changes afterwards.
  explicit PendingUpdate(Release found) : release(std::move(found)) {}
  const Release release;
  // The downloaded package, once there is one. Held for the whole download or installation, so
  // a second command on the same update waits instead of downloading again.
  guarded::Mutex<std::optional<Bytes>, guarded::Poisoning::off> package;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(std::function<std::expected<Settings, std::string>(App&)> settings)
      : settings_source_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

  [[nodiscard]] std::expected<void, std::string> init(App& app,
                                                      CommandRegistry& commands) override {
    // A settings failure fails init before any command is added.
    auto settings = PV_TRY(settings_source_(app));
    auto shared = std::make_shared<const Settings>(std::move(settings));
    install_resources(app, commands);
    // Every command holds this same Stop, so one request from on_exit_requested reaches every
    // transfer in flight.
    auto stop = stop_;

    commands.add(CommandKind::plugin, "updater.check", Mode::blocking,
                 [shared, stop](Call& call) -> Answer {
                   auto release = PV_TRY(check(*shared, call.app().version(), *stop));
                   // No newer release answers null and stores no resource.
                   if (!release) return json(nullptr);
                   json answer{{"version", release->version},
                               {"currentVersion", release->current_version},
                               {"date", release->date},
                               {"body", release->notes}};
                   // The answer carries the id of the stored release, which the download and
                   // install commands take as `rid`.
                   answer["rid"] = call.app().state<Resources>().add(
                       std::make_shared<PendingUpdate>(std::move(*release)));
                   return answer;
                 });
    // Runs a step with the release found by `rid` and its package slot locked for the whole step:
    // a second command on the same id waits, then sees what the first one stored.
    auto with_update = [](auto body) {
      return [body](Call& call) -> Answer {
        auto rid = PV_TRY(call.arg<std::uint32_t>("rid"));
        auto update = PV_TRY(call.app().state<Resources>().get<PendingUpdate>(rid));
        auto package = update->package.lock();
        return body(update->release, *package);
      };
    };
    auto fetch = [shared, stop](const Release& release,
                                std::optional<Bytes>& package) -> std::expected<void, std::string> {
      // A package already downloaded is reused, so download followed by download_and_install
      // fetches only once.
      if (package) return {};
      package = PV_TRY(download(*shared, release, *stop));
      return {};
    };
    auto put_in_place = [shared, stop](const Release& release,
                                       std::optional<Bytes>& package) -> Answer {
      // Install alone refuses until a download command has filled the slot.
      if (!package) return std::unexpected(std::string("the update has not been downloaded"));
      PV_TRY(install(*shared, release, *package, *stop));
      return json(nullptr);
    };
    commands.add(
        CommandKind::plugin, "updater.download", Mode::blocking,
        with_update([fetch](const Release& release, std::optional<Bytes>& package) -> Answer {
          PV_TRY(fetch(release, package));
          return json(nullptr);
        }));
    commands.add(CommandKind::plugin, "updater.install", Mode::blocking, with_update(put_in_place));
    commands.add(CommandKind::plugin, "updater.download_and_install", Mode::blocking,
                 with_update([fetch, put_in_place](const Release& release,
                                                   std::optional<Bytes>& package) -> Answer {
                   PV_TRY(fetch(release, package));
                   return put_in_place(release, package);
                 }));
    return {};
  }

  // The pool that runs the commands is joined at exit: a transfer must not hold it for its
  // time-out, and a program whose windows are gone must not replace itself.
  void on_exit_requested(App&) override { stop_->request(); }

 private:
  std::function<std::expected<Settings, std::string>(App&)> settings_source_;
  // Created with the plugin and shared with every command closure.
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
};

}  // namespace

Stop::Stop() : native_(std::make_unique<Native>()) {}
Stop::~Stop() = default;

// Cancels the GCancellable, which aborts a transfer waiting in soup_session_send_and_read and
// makes every later `requested` answer true; there is no way back.
void Stop::request() {
  g_cancellable_cancel(native_->cancellable);
}

bool Stop::requested() const {
  return g_cancellable_is_cancelled(native_->cancellable);
}

// Needs `endpoints` as an array of strings and `pubkey` as a string; an empty array passes here
// and is refused later by check.
std::expected<Settings, std::string> settings_from_config(const nlohmann::json& config) {
  Settings settings;
  if (!config.is_object() || !config.contains("endpoints") || !config["endpoints"].is_array() ||
      !config.contains("pubkey") || !config["pubkey"].is_string())
    return std::unexpected("the updater configuration needs `endpoints` and `pubkey`");
  for (const auto& endpoint : config["endpoints"]) {
    if (!endpoint.is_string()) return std::unexpected("the updater's endpoints must be text");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  settings.pubkey = config["pubkey"].get<std::string>();
  // A key that cannot verify anything is a build fault, found at start rather than at update time.
  PV_TRY(minisign::parse_public_key(settings.pubkey));
  // Each address is checked at start under these settings' loopback rule, so a bad one fails
  // configuration rather than the first check.
  for (const auto& endpoint : settings.endpoints) PV_TRY(check_url(settings, endpoint));
  return settings;
}

// Compares the numbers in order, then ranks a release above a pre-release with the same numbers,
// then compares pre texts as plain strings. "1.10.0" beats "1.9.0" because 10 > 9 as numbers;
// "1.2.3" beats "1.2.3-rc1". Text that does not parse gives false.
bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return a->pre > b->pre;
}

std::expected<std::optional<Release>, std::string> check(const Settings& settings,
                                                         const std::string& current_version,
                                                         const Stop& stop) {
  if (settings.endpoints.empty()) return std::unexpected("no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : settings.endpoints) {
    auto body = http_get(settings, endpoint, stop);
    // A failure after a stop is reported as stopped, not as the endpoint's error, and no further
    // endpoints are tried.
    if (!body && stop.requested()) return std::unexpected(std::string(kStopped));
    // An unreachable or unreadable endpoint passes on to the next; only the last failure's text
    // reaches the final error.
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto release = read_release(*body, current_version);
    if (!release) {
      last_error = release.error();
      continue;
    }
    // The first readable record decides: when it is not newer, later endpoints are not asked.
    if (!is_newer(release->version, current_version)) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  return std::unexpected("could not check for updates: " + last_error);
}

std::expected<Bytes, std::string> download(const Settings& settings, const Release& release,
                                           const Stop& stop) {
  auto package = http_get(settings, release.url, stop);
  if (!package && stop.requested()) return std::unexpected(std::string(kStopped));
  if (!package) return std::unexpected("could not download the update: " + package.error());
  // Bytes are returned only after they verify, so the PendingUpdate slot holds verified packages
  // only.
  if (auto verified = verify_package(settings, release, *package); !verified)
    return std::unexpected("the update was refused: " + verified.error());
  return package;
}

std::expected<void, std::string> install(const Settings& settings, const Release& release,
                                         const Bytes& package, const Stop& stop) {
  // Verified once more right before it replaces anything, whatever path the bytes took.
  if (auto verified = verify_package(settings, release, package); !verified)
    return std::unexpected("the update was refused: " + verified.error());
  // A stop requested after verification still keeps the file from being replaced.
  if (stop.requested()) return std::unexpected(std::string(kStopped));
  auto target = PV_TRY(install_target(settings));
  return replace_file(target, package);
}

// The settings source is only called at init, so configuration errors show up then.
std::unique_ptr<Plugin> plugin(std::function<std::expected<Settings, std::string>(App&)> settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace wv::updater
