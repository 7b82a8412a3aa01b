#pragma once
// The updater plugin: asks the configured endpoint for a newer release, downloads its package and
// installs it only after its minisign signature verifies with the configured public key. The
// package replaces the program's AppImage (the file named by APPIMAGE) through a synced temporary
// sibling and one rename, so a failed or refused update leaves the installed program untouched.
//
// At exit the plugin stops its work: the transfer in flight ends at once, and nothing is fetched or
// installed any more.
//
// The endpoint answers a JSON release record:
//   {"version": "1.9.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisig text or
//    Base64>"}}}
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/plugin.h"

namespace wv::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // the configured form: Base64 text of a minisign public-key file
  // The file an install replaces; empty: the AppImage named by APPIMAGE.
  std::string target;
  // Plain http to 127.0.0.1 or localhost; only the test entry point sets it.
  bool allow_loopback_http = false;
};

struct Release {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
};

// The text of a transfer or install that the exit stopped.
inline constexpr const char* kStopped = "the update was stopped because the program is exiting";

// Stops the transfers that carry it, and the installs: once requested, a transfer in flight ends
// at once (it is cancelled, not waited for), and a new transfer or an install fails with
// `kStopped` before it starts. Any thread.
class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void request();
  [[nodiscard]] bool requested() const;

  // The layer's cancellation object, which the transfers watch.
  struct Native;
  [[nodiscard]] Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Reads the updater's configuration value ({"endpoints": [...], "pubkey": "..."}).
[[nodiscard]] std::expected<Settings, std::string> settings_from_config(
    const nlohmann::json& config);

// True when `candidate` is a higher semantic version than `current` (a leading "v" is ignored; a
// pre-release ranks below its release).
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view current);

// Asks each endpoint in turn; nothing when the newest release is not newer than `current_version`.
[[nodiscard]] std::expected<std::optional<Release>, std::string> check(
    const Settings& settings, const std::string& current_version, const Stop& stop);
// Downloads the release's package and verifies it; the verified bytes.
[[nodiscard]] std::expected<Bytes, std::string> download(const Settings& settings,
                                                         const Release& release, const Stop& stop);
// Verifies the package again and replaces the target with it.
[[nodiscard]] std::expected<void, std::string> install(const Settings& settings,
                                                       const Release& release, const Bytes& package,
                                                       const Stop& stop);

// The plugin; `settings` is asked once while the application is built.
[[nodiscard]] std::unique_ptr<Plugin> plugin(
    std::function<std::expected<Settings, std::string>(App&)> settings);

}  // namespace wv::updater
