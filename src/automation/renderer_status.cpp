#include "automation/renderer_status.h"

#include <chrono>

namespace renderer_status {

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would wrap to a
  // huge value, so it is clamped to 0 instead.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void RendererStatusCache::observe(const nlohmann::json& status) {
  observe(status, now_millis());
}

void RendererStatusCache::observe(const nlohmann::json& status, std::uint64_t at_millis) {
  last_status = status;
  observed_at = at_millis;
}

nlohmann::json RendererStatusCache::recovery_status(std::uint64_t generation) const {
  // nlohmann::json keeps object members in ascending byte order of their names, which is the
  // order this record is written in.
  nlohmann::json out = nlohmann::json::object();
  out["actions"] = false;
  out["canSave"] = false;
  out["commitStatus"] = "unknown";
  // Fields never set become JSON null rather than being left out, so the record always has the
  // same twelve keys whatever the cache has seen.
  out["lastKnownAt"] = observed_at ? nlohmann::json(*observed_at) : nlohmann::json(nullptr);
  out["lastKnownStatus"] = last_status ? *last_status : nlohmann::json(nullptr);
  out["lastKnownStatusIsStale"] = true;
  out["nextAction"] = kNextAction;
  out["reason"] = reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
  out["rendererAvailable"] = false;
  out["rendererGeneration"] = generation;
  out["stateUnavailable"] = true;
  out["statusSource"] = "native-host";
  return out;
}

}  // namespace renderer_status
