/*
 * Tests lookup, policy extension and serving through the app scheme against a small table built in
 * memory, then checks the table compiled into the program. `Fixture` reproduces the generator's
 * layout by searching for a seed under which the sample keys take distinct slots. `sample` fills
 * it with brotli-compressed files and one entry that is not brotli at all.
 */
#include "config/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>

#include "config/app_config.h"
#include "config/asset_hash.h"
#include "webview/assets.h"

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text_of(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> compress(std::string_view data) {
  // size goes in as the capacity and comes back as the written length, to which the vector is then
  // cut.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small table laid out the way the generator lays it out: a power-of-two slot array and a seed
// under which no two keys share a slot.
class Fixture {
 public:
  explicit Fixture(std::map<std::string, std::vector<std::uint8_t>> stored,
                   std::vector<std::string> hashes = {})
      : stored_(std::move(stored)), hashes_(std::move(hashes)) {
    // The smallest power of two at least twice the entry count: six entries give 16 slots, because
    // 8 is below 12.
    std::size_t slots = 1;
    while (slots < stored_.size() * 2) slots *= 2;
    // Tries seeds 0, 1, 2 and so on until one puts every key in a slot of its own, the same
    // condition the generated table meets; the loop's only exit is such a seed.
    for (std::uint64_t seed = 0;; ++seed) {
      std::vector<asset_table::Entry> layout(slots, asset_table::Entry{nullptr, nullptr, 0});
      bool clash = false;
      for (const auto& [key, data] : stored_) {
        auto& slot = layout[asset_hash::slot_hash(key, seed) & (slots - 1)];
        if (slot.key != nullptr) {
          clash = true;
          break;
        }
        // The pointers go into stored_, whose map nodes and vectors stay in place for the
        // fixture's lifetime.
        slot = {key.c_str(), data.data(), data.size()};
      }
      if (!clash) {
        slots_ = std::move(layout);
        data_.seed = seed;
        break;
      }
    }
    for (const auto& h : hashes_) hash_ptrs_.push_back(h.c_str());
    // The one page record has no hashes of its own, so page_hashes("/index.html") returns only the
    // global ones.
    page_ = {"/index.html", nullptr, 0};
    data_.slots = slots_.data();
    data_.slot_count = slots_.size();
    data_.script_hashes = hash_ptrs_.data();
    data_.script_hash_count = hash_ptrs_.size();
    data_.pages = &page_;
    data_.page_count = 1;
  }
  [[nodiscard]] AssetTable table() const { return AssetTable(data_); }

 private:
  std::map<std::string, std::vector<std::uint8_t>> stored_;
  std::vector<std::string> hashes_;
  std::vector<const char*> hash_ptrs_;
  std::vector<asset_table::Entry> slots_;
  asset_table::PageHashes page_{};
  // data_ points at page_ and into the members above, so a fixture must stay where it was built.
  // sample returns a prvalue, which is constructed in place.
  asset_table::Embedded data_{};
};

const std::string kStartPage =
    "<!doctype html><html><head></head><body><main id=\"app\"></main></body></html>";

Fixture sample() {
  // broken.js is stored raw, so its key is found but decompression fails.
  return Fixture(
      {
          {"/index.html", compress(kStartPage)},
          {"/assets/app.js", compress("export const x = 1;\n")},
          {"/assets/app.css", compress("body{}")},
          {"/assets/codec.wasm", compress(std::string("\0asm\1\0\0\0", 8))},
          {"/assets/LICENSE_codec", compress("Permission is hereby granted")},
          {"/assets/broken.js", bytes_of("this is not a brotli stream")},
      },
      {"'sha256-AAAA'", "'sha256-BBBB'"});
}

TEST(AssetTable, LookupFindsExactKeysAndTreatsBrokenEntriesAsAbsent) {
  auto fixture = sample();
  auto table = fixture.table();
  EXPECT_EQ(text_of(*table.get("/index.html")), kStartPage);
  EXPECT_EQ(text_of(*table.get("assets/app.js")), "export const x = 1;\n");  // "/" is put in front
  EXPECT_FALSE(table.get("/assets/missing.js"));
  // Keys compare exactly: a different case or a shortened extension misses.
  EXPECT_FALSE(table.get("/INDEX.html"));
  EXPECT_FALSE(table.get("/index.htm"));
  EXPECT_FALSE(table.get("/assets/broken.js"));
  // keys also counts broken.js, since it reads slot keys without decompressing.
  EXPECT_EQ(table.keys().size(), 6u);
}

TEST(AssetTable, ExtendPolicyPutsSelfOnceThenTheHashes) {
  struct Case {
    std::string policy;
    std::string expected;
  };
  const std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
  // The cases cover 'self' already present, 'self' missing and put first, no script-src at all,
  // and double spaces, an empty directive and a trailing ';' that are all normalised away.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self' 'wasm-unsafe-eval'",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA' 'sha256-BBBB'"},
      {"script-src 'wasm-unsafe-eval'; img-src data:",
       "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA' 'sha256-BBBB'; img-src data:"},
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"},
      {"default-src  'self' ;; script-src 'self';",
       "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asset_table::extend_policy(c.policy, hashes), c.expected) << c.policy;
}

std::optional<std::string> header(const wv::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(AssetTable, ServedThroughTheAppSchemeWithFallbacksTypesAndPolicy) {
  auto fixture = sample();
  auto table = fixture.table();
  auto source =
      asset_table::source(table, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'");
  const std::string policy =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA' 'sha256-BBBB'";
  struct Case {
    std::string uri;
    std::string body;
    std::string type;
    bool policy_header;
  };
  // The bare origin, percent-encoded names and missing or undecodable files all give the start
  // page with the policy. Query and fragment are ignored, and a file without a known extension is
  // served as HTML with the policy.
  const Case cases[] = {
      {"app://localhost", kStartPage, "text/html", true},
      {"app://localhost/", kStartPage, "text/html", true},
      {"app://localhost/index.html", kStartPage, "text/html", true},
      {"app://localhost/%69ndex%2Ehtml", kStartPage, "text/html", true},
      {"app://localhost/assets/not-there.js", kStartPage, "text/html", true},
      {"app://localhost/assets/broken.js", kStartPage, "text/html", true},
      {"app://localhost/assets/app.js?v=2#top", "export const x = 1;\n", "text/javascript", false},
      {"app://localhost/assets/app.css", "body{}", "text/css", false},
      {"app://localhost/assets/codec.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm",
       false},
      {"app://localhost/assets/LICENSE_codec", "Permission is hereby granted", "text/html", true},
  };
  for (const auto& c : cases) {
    auto r = wv::serve_app_asset(source, c.uri, "app://localhost");
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(text_of(r.body), c.body) << c.uri;
    EXPECT_EQ(r.mime_type, c.type) << c.uri;
    // Only HTML responses carry the header, and it holds the extended policy.
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              c.policy_header ? std::optional(policy) : std::nullopt)
        << c.uri;
  }
}

TEST(AssetTable, WithoutAStartPageTheAnswerIsAnError) {
  // Nothing is stored at "/index.html", so a miss has no start page to fall back to.
  Fixture fixture({{"/assets/app.js", compress("1")}});
  auto source = asset_table::source(fixture.table(), "default-src 'self'");
  auto r = wv::serve_app_asset(source, "app://localhost/nothing", "app://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.mime_type, "text/plain");
  EXPECT_FALSE(r.body.empty());
}

// A 32-byte SHA-256 digest is 44 Base64 characters with one '='; together with "'sha256-" and the
// closing quote that makes 53, the length checked below.
std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // 64 bytes hold the 44 characters and the NUL that EVP_EncodeBlock adds; n excludes the NUL.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The table compiled into the program: every script is admitted by the hash of its own bytes,
// nothing else has a hash, and the start page names its scripts by file, never inline.
TEST(AssetTable, CompiledInTableHashesEveryScriptAndNothingElse) {
  auto table = AssetTable::compiled_in();
  auto keys = table.keys();
  ASSERT_NE(std::find(keys.begin(), keys.end(), "/index.html"), keys.end());
  std::vector<std::string> expected;
  for (const auto& key : keys) {
    // Every compiled-in entry must decompress.
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    // Only .js and .mjs files count as scripts; the sorted lists must be equal, so an extra or a
    // stale hash fails the test.
    if (key.ends_with(".js") || key.ends_with(".mjs")) expected.push_back(sha256_source(*bytes));
  }
  auto hashes = table.page_hashes("/index.html");
  std::sort(expected.begin(), expected.end());
  std::sort(hashes.begin(), hashes.end());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(hashes, expected);
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;

  auto page = text_of(*table.get("/index.html"));
  EXPECT_NE(page.find("<script type=\"module\" src=\"/assets/app.js\"></script>"),
            std::string::npos);
  EXPECT_NE(page.find("<main id=\"app\"></main>"), std::string::npos);
}

}  // namespace
