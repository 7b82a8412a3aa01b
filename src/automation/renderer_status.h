#pragma once
// What the control channel remembers about one document window's page (its renderer): whether the
// renderer is marked lost, why, and the last status the page answered. While a window is marked,
// the channel answers "status" requests itself from this record instead of asking the page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace renderer_status {

// The text that tells a client what to do after a renderer loss.
inline constexpr const char* kNextAction =
    "Inspect recovery checkpoints and saved files; do not blindly replay writes.";

// Milliseconds since the Unix epoch, rounded down; 0 when the clock is before the epoch.
[[nodiscard]] std::uint64_t now_millis();

struct RendererStatusCache {
  std::optional<std::uint64_t> observed_at;   // when `last_status` was stored, epoch milliseconds
  std::optional<nlohmann::json> last_status;  // the last status the window's page answered
  std::optional<std::string> reason;          // why the renderer is marked unavailable
  bool unavailable = false;                   // the renderer-unavailable mark

  // Stores a status the page answered, stamped with the current time. The mark is not touched:
  // an answer that was already on its way when the page reloaded must not clear it.
  void observe(const nlohmann::json& status);
  // `observe` with the storage time given, so callers with their own clock stay consistent.
  void observe(const nlohmann::json& status, std::uint64_t at_millis);

  // The status the native host answers for a marked window: explicitly stale, with the last
  // status seen before the loss and the generation the client can compare against.
  [[nodiscard]] nlohmann::json recovery_status(std::uint64_t generation) const;
};

}  // namespace renderer_status
