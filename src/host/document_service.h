#pragma once
// The rules shared by the document-service commands: who may call them, how an upload's metadata
// header is read, how an uploaded document is handed to the service, and how the files that a
// service result names become loadable by the page (or stop being so).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/profile_service.h"
#include "webview/scope.h"

namespace document_service {

inline constexpr const char* kUntrusted =
    "Document services are available only to the main application window";
inline constexpr const char* kReservedMethod = "Reserved service method";
inline constexpr const char* kBinaryRequired = "Binary document upload required";
inline constexpr const char* kUploadTooLarge = "Upload exceeds 64 MiB";
inline constexpr const char* kMissingMetadata = "Missing upload metadata";
inline constexpr const char* kMetadataTooLarge = "Upload metadata too large";
inline constexpr const char* kInvalidMetadata = "Invalid upload metadata";
inline constexpr const char* kInvalidAsset = "Service returned an invalid media asset";
inline constexpr const char* kMetadataHeader = "x-profile-upload";
inline constexpr const char* kInvalidUri = "Invalid external URI";
inline constexpr const char* kUnsupportedScheme = "Unsupported external URI scheme";
inline constexpr std::size_t kUploadLimit = 67108864;
inline constexpr std::size_t kUriLimit = 8192;
inline constexpr std::size_t kMetadataLimit = 4096;

// Admits a page on the application's own origin (either of its two forms) in a document window.
[[nodiscard]] std::expected<void, std::string> trusted(std::string_view label,
                                                       std::string_view page_url);

// True for the methods only the desktop program itself may send ("upload." and anything after).
[[nodiscard]] bool reserved(std::string_view method);

// The checks of an upload made before any file is touched, in order: a raw body of at most
// 64 MiB, then the metadata header (visible ASCII and tab only, at most 4096 bytes, every percent
// escape well formed, UTF-8 text, one JSON value). Answers the metadata value.
[[nodiscard]] std::expected<nlohmann::json, std::string> upload_metadata(
    bool raw_body, std::size_t body_size, const std::optional<std::string>& header);

// Percent-decodes the header text ("+" stays "+") and requires UTF-8.
[[nodiscard]] std::expected<std::string, std::string> decode_header(std::string_view text);

// Writes `bytes` as a new input file with a random name, synced, and announces it with
// "upload.accept"; `on_reply` receives the service's answer, or the failure of a step before it
// (at once, on this thread). A refused upload leaves no file behind.
void accept_upload(profile_service::ProfileService& service, std::span<const std::uint8_t> bytes,
                   nlohmann::json meta, profile_service::OnReply on_reply);

// Allows the result's "hostFiles" (canonical, regular files under the sessions root) in `scope`
// and forbids its "revokeFiles" there.
[[nodiscard]] std::expected<void, std::string> grant_assets(
    const profile_service::Locations& locations, wv::PathScope& scope,
    const nlohmann::json& result);

inline constexpr const char* kPolicyLockPoisoned = "Window policy lock poisoned";

// The calling window as the window policy operates it.
class PolicyWindow {
 public:
  virtual ~PolicyWindow() = default;
  // Whether the window is in full screen, or why it cannot say.
  [[nodiscard]] virtual std::expected<bool, std::string> fullscreen() = 0;
  // Sets full screen; returns once the window manager has applied it (or a bounded wait ran out).
  [[nodiscard]] virtual std::expected<void, std::string> set_fullscreen(bool on) = 0;
  virtual void set_content_protected(bool on) = 0;
};

// A release: drops a pending request of `document_id` and, when its policy is in force, restores
// the full-screen state from before the first policy. Answers {"released": true}.
[[nodiscard]] std::expected<nlohmann::json, std::string> release_policy(
    profile_service::ProfileService& service, PolicyWindow& window, const std::string& document_id);

// The first half of a policy request: takes a ticket and makes (document, ticket) the pending
// request, replacing any earlier one. The service is asked after it, without the lock.
[[nodiscard]] std::expected<std::uint64_t, std::string> begin_policy(
    profile_service::ProfileService& service, const std::string& document_id);

// The service's parameters of a policy request.
[[nodiscard]] nlohmann::json policy_params(const std::string& document_id, std::uint64_t index);

// The second half, with the service's answer: {"ignored": true} when a newer request or a release
// came first, else the policy is put in force and the window's state answered.
[[nodiscard]] std::expected<nlohmann::json, std::string> apply_policy(
    profile_service::ProfileService& service, PolicyWindow& window, const std::string& document_id,
    std::uint64_t ticket, const nlohmann::json& answer, std::optional<bool> fullscreen);

// Checks a link from a document: at most 8192 bytes, no control character, an absolute URL whose
// scheme is "http", "https", "mailto" or "tel".
[[nodiscard]] std::expected<void, std::string> check_external_uri(std::string_view uri);

// Starts "xdg-open" from the search path with `uri` as it stands as its only argument and does
// not wait for it. It is started detached, so it is never left behind as a zombie of ours.
[[nodiscard]] std::expected<void, std::string> open_external(const std::string& uri);

}  // namespace document_service
