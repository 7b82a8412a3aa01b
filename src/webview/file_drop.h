#pragma once
// Native file drop handling: what a drag of files from another program tells the page, and what
// else from another program a window takes. The GTK side (the drag signals of each window's web
// view) lives in file_drop.cpp; this header holds the parts that need no display.
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wv::file_drop {

// Why a drop from another program was refused, as the line "refused a drop on window <label>: "
// ends: a window that takes files (`main`) takes text over its editable areas as well, but never
// a link; the slide show's audience window takes nothing.
inline constexpr std::string_view kTakesNoLinks = "it takes no links";
inline constexpr std::string_view kTakesFilesAndText = "it takes only files and text";
inline constexpr std::string_view kTakesNoDrops = "it takes no drops";

// The local paths of a dragged `text/uri-list`, in order. Only `file:` addresses with no host or
// the host "localhost" name local files; their percent-escapes are decoded. A path that is not
// UTF-8 cannot reach the page unchanged, so it goes to `not_utf8` instead of `paths`. Addresses of
// other schemes, of other hosts, with broken escapes or with a NUL byte are left out.
struct DroppedPaths {
  std::vector<std::string> paths;
  std::vector<std::string> not_utf8;
  bool operator==(const DroppedPaths&) const = default;
};
[[nodiscard]] DroppedPaths paths_from_uris(std::span<const std::string> uris);

// The payloads of the drag events (see webview/events.h).
[[nodiscard]] nlohmann::json position_payload(int x, int y);
[[nodiscard]] nlohmann::json paths_payload(const std::vector<std::string>& paths, int x, int y);

}  // namespace wv::file_drop
