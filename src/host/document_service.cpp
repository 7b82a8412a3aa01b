/*
 * Host side of the document service. It accepts a page only from the app origin in a document
 * window and reserves the "upload." method names. For an upload, it vets the metadata header, then
 * writes the body to a new synced input file and sends "upload.accept", removing the file if the
 * service refuses. It grants and revokes the session files a result names in the window's path
 * scope, and vets external links before `xdg-open` opens them. A window's display policy runs
 * under the service's lock in three steps: `begin_policy` hands out a ticket, `apply_policy`
 * honours only the latest ticket, and `release_policy` restores the window.
 */
#include "host/document_service.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/percent.h"
#include "common/process.h"
#include "common/random.h"
#include "common/try.h"
#include "common/utf8.h"
#include "host/document_windows.h"
#include "services/url.h"

namespace document_service {

namespace {

namespace fs = std::filesystem;

// The scheme of the application's own pages; the framework also serves them over plain HTTP on
// the host of the same name under ".localhost".
constexpr std::string_view kAppScheme = "app";

// The decoder's wording for text that is not UTF-8, naming the offending bytes.
std::string utf8_error(std::string_view bytes) {
  // The index of the first byte that is not part of valid UTF-8; the sequence starting there is
  // decoded to learn its length.
  const std::size_t index = utf8::valid_prefix(bytes);
  const auto decoded = utf8::decode(bytes.substr(index));
  // The sequence counts as incomplete when it runs to the end of the text and becomes valid once
  // continuation bytes are appended; "ab\xC3" gives "incomplete utf-8 byte sequence from index 2".
  if (index + decoded.length >= bytes.size() && decoded.length < 4 &&
      utf8::valid_prefix(std::string(bytes.substr(index)) + "\x80\x80\x80") > 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(decoded.length) + " bytes from index " +
         std::to_string(index);
}

bool visible_ascii(std::string_view text) {
  // Tab is the only control character allowed, and every byte above 0x7e is refused, so any other
  // text must arrive percent-encoded.
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::expected<std::string, std::string> resolve(const fs::path& path) {
  std::error_code error;
  // The path must exist; symbolic links are resolved, and a failure becomes the OS error text.
  auto resolved = fs::canonical(path, error);
  if (error) return std::unexpected(os_error::text(error.value()));
  return resolved.string();
}

// The new input file of an upload, written whole and synced: its path and name.
struct InputFile {
  std::string path;
  std::string name;
};

std::expected<InputFile, std::string> write_input(const profile_service::Locations& locations,
                                                  std::span<const std::uint8_t> bytes) {
  auto dirs = PV_TRY(profile_service::directories(locations));
  std::array<std::uint8_t, 24> random{};
  if (auto filled = random_bytes::fill(random); !filled)
    return std::unexpected(os_error::text(filled.error()));
  // The 24 random bytes become a name of 48 hex digits.
  const std::string name = hex::encode(random);
  const std::string path = (fs::path(dirs.input) / name).string();
  {
    // O_EXCL makes the open fail instead of overwriting a file that already has this name.
    fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(os_error::last());
    if (auto written = fd::write_all(file.get(), bytes); !written)
      return std::unexpected(os_error::text(written.error()));
    // The data is synced and the close is checked before the service is told of the file.
    if (::fsync(file.get()) != 0) return std::unexpected(os_error::last());
    if (auto closed = file.close(); !closed) return std::unexpected(os_error::text(closed.error()));
  }
  // The name goes to the service as "inputId"; the path is kept so that the file can be removed if
  // it is refused.
  return InputFile{path, name};
}

}  // namespace

std::expected<void, std::string> trusted(std::string_view label, std::string_view page_url) {
  auto parsed = PV_TRY(url::parse(page_url));
  const auto host = parsed.host.value_or("");
  // Either the "app" scheme on host "localhost" or plain HTTP on "app.localhost"; any other
  // origin, or a label that is not a document window, is refused with kUntrusted.
  const bool app_origin =
      (parsed.scheme == kAppScheme && host == "localhost") ||
      (parsed.scheme == "http" && host == std::string(kAppScheme) + ".localhost");
  if (!app_origin || !document_windows::is_document_window(label))
    return std::unexpected(kUntrusted);
  return {};
}

bool reserved(std::string_view method) {
  return method.starts_with("upload.");
}

std::expected<std::string, std::string> decode_header(std::string_view text) {
  auto out = percent::decode(text);
  // A bad percent escape is kInvalidMetadata; decoded bytes that are not UTF-8 get the decoder's
  // own wording.
  if (!out) return std::unexpected(kInvalidMetadata);
  if (!utf8::valid(*out)) return std::unexpected(utf8_error(*out));
  return std::move(*out);
}

std::expected<nlohmann::json, std::string> upload_metadata(
    bool raw_body, std::size_t body_size, const std::optional<std::string>& header) {
  // The checks run in this order, so an oversized upload without a header answers kUploadTooLarge.
  // The length limit applies to the encoded header, not to the decoded text.
  if (!raw_body) return std::unexpected(kBinaryRequired);
  if (body_size > kUploadLimit) return std::unexpected(kUploadTooLarge);
  if (!header || !visible_ascii(*header)) return std::unexpected(kMissingMetadata);
  if (header->size() > kMetadataLimit) return std::unexpected(kMetadataTooLarge);
  auto text = PV_TRY(decode_header(*header));
  return json_text::parse_text(text);
}

void accept_upload(profile_service::ProfileService& service, std::span<const std::uint8_t> bytes,
                   nlohmann::json meta, profile_service::OnReply on_reply) {
  auto input = write_input(service.locations(), bytes);
  // When the file cannot be written, nothing is sent and the error goes straight to on_reply.
  if (!input) return on_reply(std::unexpected(std::move(input.error())));
  nlohmann::ordered_json params;
  params["inputId"] = input->name;
  params["meta"] = std::move(meta);
  service.send(
      "upload.accept", nlohmann::json(params),
      [path = input->path, on_reply = std::move(on_reply)](profile_service::Outcome accepted) {
        // Only a refused upload loses its input file, and a failed removal is ignored; an accepted
        // file stays for the service.
        if (!accepted) {
          std::error_code ignored;
          fs::remove(path, ignored);
        }
        on_reply(std::move(accepted));
      });
}

std::expected<void, std::string> grant_assets(const profile_service::Locations& locations,
                                              wv::PathScope& scope, const nlohmann::json& result) {
  // Failing to find the directories is an error even when the result grants nothing.
  auto dirs = PV_TRY(profile_service::directories(locations));
  const fs::path root = fs::path(dirs.state) / "sessions";
  if (!result.is_object()) return {};

  if (auto granted = result.find("hostFiles"); granted != result.end() && granted->is_array()) {
    // Entries that are not strings are skipped. Each file is resolved and must be a regular file
    // under the resolved sessions root. The first bad entry ends the call, and grants made before
    // it stay.
    for (const auto& member : *granted) {
      if (!member.is_string()) continue;
      auto file = PV_TRY(resolve(member.get<std::string>()));
      auto canonical_root = PV_TRY(resolve(root));
      std::error_code error;
      if (!file_paths::starts_with(file, canonical_root) || !fs::is_regular_file(file, error))
        return std::unexpected(kInvalidAsset);
      PV_TRY(scope.allow_file(file));
    }
  }

  if (auto revoked = result.find("revokeFiles"); revoked != result.end() && revoked->is_array()) {
    for (const auto& member : *revoked) {
      if (!member.is_string()) continue;
      // Revocations are checked by text against the unresolved root, and a path that is relative,
      // lies outside the root or holds ".." is skipped without an error.
      const fs::path written = member.get<std::string>();
      if (!written.is_absolute() || !file_paths::starts_with(written.native(), root.native()))
        continue;
      if (std::any_of(written.begin(), written.end(), [](const fs::path& c) { return c == ".."; }))
        continue;
      (void)scope.forbid_file(written.string());
      // A grant was made under the file's resolved path; when the sessions root lies behind a
      // symbolic link that path differs from the written one, and only forbidding it too takes
      // the file out of the scope.
      std::error_code error;
      // weakly_canonical resolves the existing part of the path, so a file that is already gone is
      // still forbidden under its resolved path.
      auto resolved = fs::weakly_canonical(written, error);
      if (!error && resolved != written) (void)scope.forbid_file(resolved.string());
    }
  }
  return {};
}

std::expected<void, std::string> check_external_uri(std::string_view uri) {
  if (uri.size() > kUriLimit) return std::unexpected(kInvalidUri);
  for (std::size_t at = 0; at < uri.size();) {
    const auto decoded = utf8::decode(uri.substr(at));
    const char32_t c = decoded.scalar;
    // Each decoded scalar is checked, which refuses C0 controls, DEL and C1 controls anywhere in
    // the link.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return std::unexpected(kInvalidUri);
    at += decoded.length;
  }
  auto parsed = url::parse(uri);
  // The parser refuses "file" addresses itself; such a link is one of an unsupported scheme.
  if (!parsed && ascii::lower(uri.substr(0, 5)) == "file:")
    return std::unexpected(kUnsupportedScheme);
  if (!parsed) return std::unexpected(parsed.error());
  // Only these four schemes pass, compared exactly with the parsed scheme.
  for (const char* scheme : {"http", "https", "mailto", "tel"})
    if (parsed->scheme == scheme) return {};
  return std::unexpected(kUnsupportedScheme);
}

std::expected<void, std::string> open_external(const std::string& uri) {
  // The opener is started detached, so only a failure to start it is reported.
  if (auto started = process::spawn_detached({"xdg-open", uri}); !started)
    return std::unexpected(os_error::text(started.error()));
  return {};
}

std::expected<nlohmann::json, std::string> release_policy(profile_service::ProfileService& service,
                                                          PolicyWindow& window,
                                                          const std::string& document_id) {
  auto policy = service.window_policy.lock();
  // When the lock cannot be taken, every policy step answers kPolicyLockPoisoned.
  if (!policy) return std::unexpected(kPolicyLockPoisoned);
  auto& record = **policy;
  // A pending request for this document is dropped, so a later answer to it is ignored.
  if (record.pending_request && record.pending_request->first == document_id)
    record.pending_request.reset();
  if (record.active_document == document_id) {
    // Only the active document restores the fullscreen state; if that fails, the error is returned
    // while protection and the active document are left as they are.
    PV_TRY(window.set_fullscreen(record.restore_fullscreen));
    window.set_content_protected(false);
    record.active_document.reset();
  }
  // The answer is the same whether or not anything matched.
  return nlohmann::json{{"released", true}};
}

std::expected<std::uint64_t, std::string> begin_policy(profile_service::ProfileService& service,
                                                       const std::string& document_id) {
  // The ticket is taken before locking; each call gets a new one and replaces the pending request.
  const std::uint64_t ticket = service.policy_ticket.fetch_add(1);
  auto policy = service.window_policy.lock();
  if (!policy) return std::unexpected(kPolicyLockPoisoned);
  (*policy)->pending_request = std::pair(document_id, ticket);
  return ticket;
}

nlohmann::json policy_params(const std::string& document_id, std::uint64_t index) {
  // Keys in byte order, as the service's lines carry them.
  return nlohmann::json{
      {"documentId", document_id}, {"documentIndex", index}, {"operation", "read"}};
}

std::expected<nlohmann::json, std::string> apply_policy(
    profile_service::ProfileService& service, PolicyWindow& window, const std::string& document_id,
    std::uint64_t ticket, const nlohmann::json& answer, std::optional<bool> fullscreen) {
  auto policy = service.window_policy.lock();
  if (!policy) return std::unexpected(kPolicyLockPoisoned);
  auto& record = **policy;
  // Only the latest begin is honoured: after begin("A") returns 3 and begin("A") returns 4, an
  // answer carrying ticket 3 gets {"ignored": true}.
  if (record.pending_request != std::pair(document_id, ticket))
    return nlohmann::json{{"ignored", true}};
  record.pending_request.reset();
  // The state from before the first policy is the one restored at release, however many
  // documents' policies follow it.
  if (!record.active_document) record.restore_fullscreen = PV_TRY(window.fullscreen());
  record.active_document = document_id;
  // Protection counts as requested only when "printScreen" is the boolean false; a missing or
  // non-boolean value counts as not requested.
  const auto print_screen = answer.is_object() ? answer.find("printScreen") : answer.end();
  const bool protected_requested =
      print_screen != answer.end() && print_screen->is_boolean() && !print_screen->get<bool>();
  if (fullscreen) PV_TRY(window.set_fullscreen(*fullscreen));
  // The fullscreen state is read back after any change and reported as false if it cannot be read;
  // "captureProtection" is always reported as "unavailable".
  const bool state = window.fullscreen().value_or(false);
  return nlohmann::json{{"captureProtection", "unavailable"},
                        {"fullscreen", state},
                        {"protectedRequested", protected_requested}};
}

}  // namespace document_service
