/*
 * Tests the app scheme against an in-memory table of brotli-compressed entries. It checks the
 * body, type and headers for a list of request addresses, and the 500 answer when the start page
 * is gone. It also checks decoding of a large stream and of broken ones, and the leading slash
 * that lookup_asset adds.
 */
#include "webview/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  // The buffer is sized to the encoder's worst case so BrotliEncoderCompress never runs short;
  // size then holds the number of bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

const char* kIndex =
    "<!doctype html><html><script type=module src=/assets/index-1.js></script></html>";
const char* kPolicy = "default-src 'self'; script-src 'self' 'sha256-x'";

struct Table {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries;
  std::map<std::string, std::string, std::less<>> types;

  Table() {
    add("/index.html", kIndex);
    add("/assets/index-1.js", "console.log(1)", "text/javascript");
    add("/assets/index-1.css", "body{}");
    add("/assets/LICENSE_x", "licence text");
    add("/assets/decoder.wasm", std::string("\0asm\1\0\0\0", 8));
    add("/assets/data.json", "{}", "application/json");
    add("/docs/index.html", "<html>docs</html>");
    add("/guide.html", "<!DOCTYPE html><p>guide");
    // This entry is stored raw, not compressed, so it exists as a key but fails to decode.
    entries["/assets/broken.js"] = {1, 2, 3, 4};
  }
  void add(const std::string& key, std::string_view text, std::string type = "") {
    entries[key] = compress(text);
    // The type is also recorded when empty; the source hands it back as an empty mime_type so the
    // extension decides.
    types[key] = std::move(type);
  }
  wv::AssetSource source() {
    // The lambda captures this, and each AssetEntry's span points into entries, so the Table must
    // outlive the returned source.
    return {[this](std::string_view key) -> std::optional<wv::AssetEntry> {
              auto found = entries.find(key);
              if (found == entries.end()) return std::nullopt;
              // operator[] inserts an empty type for keys added without add, such as the broken
              // entry.
              return wv::AssetEntry{found->second, types[std::string(key)]};
            },
            kPolicy};
  }
};

std::optional<std::string> header(const wv::AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return std::nullopt;
}

TEST(AppScheme, RequestsResolveToEntriesOrTheStartPage) {
  Table table;
  auto source = table.source();
  // Each case names the expected body, the expected type and whether the policy header appears.
  // The policy follows the type, so an entry typed text/html only by fallback, like LICENSE_x,
  // expects it. A missing or undecodable asset expects the start page.
  struct Case {
    const char* uri;
    std::string body;
    const char* type;
    bool policy;
  } cases[] = {
      {"app://localhost", kIndex, "text/html", true},
      {"app://localhost/", kIndex, "text/html", true},
      {"app://localhost/index.html", kIndex, "text/html", true},
      {"app://localhost/%69ndex%2Ehtml", kIndex, "text/html", true},
      {"app://localhost/index.html?x=1#frag", kIndex, "text/html", true},
      {"app://localhost/assets/missing-1.js", kIndex, "text/html", true},
      {"app://localhost/assets/broken.js", kIndex, "text/html", true},
      {"app://localhost/assets/index-1.js", "console.log(1)", "text/javascript", false},
      {"app://localhost/assets/index-1.js?v=2", "console.log(1)", "text/javascript", false},
      {"app://localhost/assets/index-1.css", "body{}", "text/css", false},
      {"app://localhost/assets/LICENSE_x", "licence text", "text/html", true},
      {"app://localhost/assets/decoder.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm",
       false},
      {"app://localhost/assets/data.json", "{}", "application/json", false},
      {"app://localhost/guide", "<!DOCTYPE html><p>guide", "text/html", true},
      {"app://localhost/docs/", "<html>docs</html>", "text/html", true},
  };
  for (const auto& c : cases) {
    // The origin passed here equals kAppOrigin, so the last check cannot tell the passed value
    // from the fallback.
    auto response = wv::serve_app_asset(source, c.uri, "app://localhost");
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(text_of(response.body), c.body) << c.uri;
    EXPECT_EQ(response.mime_type, c.type) << c.uri;
    EXPECT_EQ(header(response, "Content-Security-Policy").has_value(), c.policy) << c.uri;
    if (c.policy) {
      EXPECT_EQ(header(response, "Content-Security-Policy").value(), kPolicy);
    }
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin").value(), "app://localhost") << c.uri;
  }
}

TEST(AppScheme, MissingStartPageIsAnError) {
  Table table;
  // Only the entry is erased; its type record stays, which does not matter because find looks only
  // in entries.
  table.entries.erase("/index.html");
  // "/nothing" misses all four candidates, including the start page, which gives the 500 answer.
  auto response = wv::serve_app_asset(table.source(), "app://localhost/nothing", "app://localhost");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.mime_type, "text/plain");
  EXPECT_NE(text_of(response.body).find("/index.html"), std::string::npos);
}

TEST(Brotli, DecodesLargeAndRefusesBroken) {
  std::string big;
  // The decoded text is much larger than its compressed form, so brotli_decode must grow its
  // buffer several times.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i);
  auto decoded = wv::brotli_decode(compress(big));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text_of(*decoded), big);
  auto truncated = compress(big);
  // Half of a valid stream ends early and is rejected.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(wv::brotli_decode(truncated).error(), "asset could not be decompressed");
  EXPECT_FALSE(wv::brotli_decode(std::vector<std::uint8_t>{0xff, 0xff, 0xff}));
}

TEST(AssetLookup, KeyGetsALeadingSlash) {
  Table table;
  auto source = table.source();
  EXPECT_EQ(text_of(wv::lookup_asset(source, "assets/index-1.js").value()), "console.log(1)");
  // An entry that is present but undecodable reads as absent, like the missing key below.
  EXPECT_FALSE(wv::lookup_asset(source, "/assets/broken.js"));
  EXPECT_FALSE(wv::lookup_asset(source, "/nope"));
}

}  // namespace
