#include "webview/file_drop.h"

#include <gtest/gtest.h>

namespace {

using wv::file_drop::DroppedPaths;
using wv::file_drop::paths_from_uris;

TEST(FileDrop, LocalPathsFromADraggedUriList) {
  struct Case {
    std::vector<std::string> uris;
    DroppedPaths expected;
  } cases[] = {
      {{"file:///home/u/Report.docx"}, {{"/home/u/Report.docx"}, {}}},
      {{"file://localhost/tmp/a.txt", "FILE://LocalHost/tmp/b.txt"},
       {{"/tmp/a.txt", "/tmp/b.txt"}, {}}},
      {{"file:/tmp/short-form"}, {{"/tmp/short-form"}, {}}},
      {{"file:///tmp/with%20space/%C3%A9t%C3%A9.pdf"}, {{"/tmp/with space/été.pdf"}, {}}},
      // An encoded "?" or "#" belongs to the name; a bare one starts a query or fragment.
      {{"file:///tmp/q%3F%23.txt?x=1#frag"}, {{"/tmp/q?#.txt"}, {}}},
      // A folder keeps its path as dragged.
      {{"file:///tmp/folder/"}, {{"/tmp/folder/"}, {}}},
      // Not UTF-8: kept apart, never mangled.
      {{"file:///tmp/bad%FF.txt", "file:///tmp/good.txt"},
       {{"/tmp/good.txt"}, {"/tmp/bad\xff.txt"}}},
      // Not a local file: other schemes and hosts, broken escapes, NUL bytes, no path.
      {{"https://example.com/a.docx", "file://server/share/a.docx", "file:///tmp/%zz",
        "file:///tmp/nul%00byte", "file://localhost", "file:relative", "urn:x"},
       {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_from_uris(c.uris), c.expected) << (c.uris.empty() ? "" : c.uris.front());
  }
}

TEST(FileDrop, EventPayloads) {
  EXPECT_EQ(wv::file_drop::position_payload(12, -3).dump(), R"({"position":{"x":12,"y":-3}})");
  EXPECT_EQ(wv::file_drop::paths_payload({"/a", "/b c"}, 5, 6).dump(),
            R"({"paths":["/a","/b c"],"position":{"x":5,"y":6}})");
  EXPECT_EQ(wv::file_drop::paths_payload({}, 0, 0).dump(),
            R"({"paths":[],"position":{"x":0,"y":0}})");
}

}  // namespace
