/*
 * Checks the recovery record and the observe rules. A blank cache yields nulls. A stored status
 * and reason come back with the generation passed in. A second observe replaces the first without
 * clearing the mark. The one-argument observe stamps wall-clock milliseconds.
 */
#include "automation/renderer_status.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using renderer_status::RendererStatusCache;

TEST(RendererStatusCache, BlankRecordGivesNullsForWhatItNeverSaw) {
  RendererStatusCache cache;
  // Comparing the whole `dump()` string fixes key order, every default value and the exact
  // `kNextAction` text at once, so adding, renaming or reordering any key fails here.
  EXPECT_EQ(
      cache.recovery_status(2).dump(),
      R"({"actions":false,"canSave":false,"commitStatus":"unknown","lastKnownAt":null,)"
      R"("lastKnownStatus":null,"lastKnownStatusIsStale":true,"nextAction":"Inspect recovery )"
      R"(checkpoints and saved files; do not blindly replay writes.","reason":null,)"
      R"("rendererAvailable":false,"rendererGeneration":2,"stateUnavailable":true,)"
      R"("statusSource":"native-host"})");
}

TEST(RendererStatusCache, RecoveryStatusCarriesLastObservedStatusAndReason) {
  RendererStatusCache cache;
  const json seen = {{"version", 3}, {"canSave", true}};
  cache.observe(seen, 1'700'000'000'123);
  cache.unavailable = true;
  cache.reason = "gone";

  const json out = cache.recovery_status(7);
  EXPECT_EQ(out["lastKnownStatus"], seen);
  EXPECT_EQ(out["lastKnownAt"], 1'700'000'000'123u);
  EXPECT_EQ(out["reason"], "gone");
  EXPECT_EQ(out["rendererGeneration"], 7);
  EXPECT_EQ(out["lastKnownStatusIsStale"], true);
  // Twelve keys: this catches an added field that the single-key checks above would not notice.
  EXPECT_EQ(out.size(), 12u);
}

TEST(RendererStatusCache, ObserveLeavesTheMarkAndReasonAlone) {
  RendererStatusCache cache;
  cache.unavailable = true;
  cache.reason = "reloaded";
  cache.observe(json{{"a", 1}}, 5);
  // The later call replaces both the status and the time, so the checks below expect `{"a":2}` and
  // 9, not 5.
  cache.observe(json{{"a", 2}}, 9);
  EXPECT_TRUE(cache.unavailable);
  EXPECT_EQ(cache.reason, "reloaded");
  EXPECT_EQ(cache.last_status, (json{{"a", 2}}));
  EXPECT_EQ(cache.observed_at, 9u);
}

TEST(RendererStatusCache, ObserveStampsWithTheWallClock) {
  RendererStatusCache cache;
  const auto before = renderer_status::now_millis();
  cache.observe(json{{"ok", true}});
  const auto after = renderer_status::now_millis();
  ASSERT_TRUE(cache.observed_at.has_value());
  // The stamp is bracketed by two clock reads rather than compared exactly; equal values pass
  // because the clock only has millisecond resolution.
  EXPECT_GE(*cache.observed_at, before);
  EXPECT_LE(*cache.observed_at, after);
  // A value in seconds instead of milliseconds would be a thousand times smaller.
  EXPECT_GT(*cache.observed_at, 1'500'000'000'000u);
}

}  // namespace
