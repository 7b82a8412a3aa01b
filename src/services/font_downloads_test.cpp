/*
 * Tests the downloadable-font service at each layer: URL and integrity parsing through case
 * tables, manifest validation through a Downloader lambda that returns fixed bytes, and whole
 * fetches through the FontLoopback fixture. That fixture shares one loopback HTTPS server across
 * the suite, resets it before each test, and reads its request log to see what actually crossed
 * the network. The cache tests build files on disk in a TempDir, often sparse files with chosen
 * modification times, and cover pruning, atomic writes under repeated kills, verified reads and
 * the poisoned lock.
 */
#include "services/font_downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/fd.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "services/test_https_server.h"
#include "support/files.h"
#include "support/kill_loop.h"

namespace font_downloads {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A versioned release directory. manifest_base accepts it because its version is not "latest".
// Manifest paths on the servers are this directory followed by kManifestName.
constexpr const char* kRelease = "/fonts/releases/0.1.0-abc/";
constexpr const char* kManifestName = "rerezi-zizov-manifest.json";

// Copies each character into one byte, so expected text can be compared with downloaded bodies and
// cached bytes.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Builds the "sha256-<Base64>" form that manifests carry and sri_hash parses. It encodes the raw
// 32-byte digest, not its hex text.
std::string integrity_of(std::string_view content) {
  const auto d = sha256::digest(content);
  return "sha256-" + base64::encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

// The hex form of the same digest, which serves as the pin, as the cache file name and as what
// sri_hash returns; integrity_of and digest_of therefore describe one content in two encodings.
std::string digest_of(std::string_view content) {
  return sha256::hex(sha256::digest(content));
}

// A unique directory per instance. mkdtemp replaces the six X of the pattern, and the destructor
// removes the whole tree, ignoring errors, so a failed test leaves nothing behind.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/penvora-fonts-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using test_support::read_file;

// Creates the parent directories first, so tests can plant files in cache subdirectories such as
// "assets" before any write_atomic has made them.
void write_file(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ---- addresses and integrity values ---------------------------------------------------------

TEST(FontDownloads, ManifestBaseAcceptsOnlyVersionedHttpsManifests) {
  // When ok is true, expected holds the base href; otherwise it holds the exact error text.
  struct Case {
    const char* manifest;
    std::string expected;  // the base, or the error
    bool ok;
  };
  // The package path accepts "latest" while the releases path refuses it. Plain http, any user or
  // password, even an empty query "?", a fragment, a trailing slash, a missing file name and an
  // extra directory level all give the same kUnversionedManifest. Only a non-web scheme gets
  // kInvalidReleaseUrl, and a relative URL surfaces the URL parser's own error text unchanged.
  const Case cases[] = {
      {"https://fonts.test/fonts/releases/0.1.0-abc/m.json",
       "https://fonts.test/fonts/releases/0.1.0-abc/", true},
      {"https://fonts.test/api/v4/projects/7/packages/generic/fonts/latest/m.json",
       "https://fonts.test/api/v4/projects/7/packages/generic/fonts/latest/", true},
      {"https://fonts.test/fonts/releases/latest/m.json", kUnversionedManifest, false},
      {"http://fonts.test/fonts/releases/1/m.json", kUnversionedManifest, false},
      {"https://user@fonts.test/fonts/releases/1/m.json", kUnversionedManifest, false},
      {"https://:secret@fonts.test/fonts/releases/1/m.json", kUnversionedManifest, false},
      {"https://fonts.test/fonts/releases/1/m.json?", kUnversionedManifest, false},
      {"https://fonts.test/fonts/releases/1/m.json#top", kUnversionedManifest, false},
      {"https://fonts.test/fonts/releases/1/m.json/", kUnversionedManifest, false},
      {"https://fonts.test/fonts/releases/1/", kUnversionedManifest, false},
      {"https://fonts.test/fonts/releases/1/x/m.json", kUnversionedManifest, false},
      {"https://fonts.test/fonts//1/m.json", kUnversionedManifest, false},
      {"mailto:fonts@fonts.test", kInvalidReleaseUrl, false},
      {"fonts/releases/1/m.json", "relative URL without a base", false},
  };
  // ASSERT stops at the first case that flips and prints its manifest URL, so a later case cannot
  // hide the first failure.
  for (const auto& c : cases) {
    auto base = manifest_base(c.manifest);
    if (c.ok) {
      ASSERT_TRUE(base) << c.manifest << ": " << base.error();
      EXPECT_EQ(base->href(), c.expected) << c.manifest;
    } else {
      ASSERT_FALSE(base) << c.manifest;
      EXPECT_EQ(base.error(), c.expected) << c.manifest;
    }
  }
}

// Resolution goes by URL structure, not string prefixes. The explicit default port 443 gives the
// same href, "releases/10" is refused even though its text starts with "releases/1", and
// percent-encoded dots, a backslash (which the URL standard reads as a separator for https) and a
// subdirectory all leave the release directory.
TEST(FontDownloads, AssetUrlStaysDirectlyInTheReleaseDirectory) {
  const auto base = manifest_base("https://fonts.test/fonts/releases/1/m.json");
  ASSERT_TRUE(base);
  const std::string inside = "https://fonts.test/fonts/releases/1/a.woff2";
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"a.woff2", inside.c_str()},
      {"https://fonts.test/fonts/releases/1/a.woff2", inside.c_str()},
      {"https://fonts.test:443/fonts/releases/1/a.woff2", inside.c_str()},
      {"/fonts/releases/1/a.woff2", inside.c_str()},
      {"./a.woff2", inside.c_str()},
      {"", nullptr},
      {"../a.woff2", nullptr},
      {"%2e%2e/a.woff2", nullptr},
      {"..\\a.woff2", nullptr},
      {"sub/a.woff2", nullptr},
      {"https://other.test/fonts/releases/1/a.woff2", nullptr},
      {"https://fonts.test:8443/fonts/releases/1/a.woff2", nullptr},
      {"http://fonts.test/fonts/releases/1/a.woff2", nullptr},
      {"https://fonts.test/fonts/releases/10/a.woff2", nullptr},
      {"a.woff2?v=2", nullptr},
      {"a.woff2#x", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = asset_url(*base, c.text);
    if (c.expected) {
      ASSERT_TRUE(resolved) << c.text << ": " << resolved.error();
      EXPECT_EQ(*resolved, c.expected) << c.text;
    } else {
      ASSERT_FALSE(resolved) << c.text;
      EXPECT_EQ(resolved.error(), kOutsideRelease) << c.text;
    }
  }
}

TEST(FontDownloads, SriHashIsStrict) {
  const std::string good = integrity_of("font");
  // Drops the seven characters of "sha256-", leaving the Base64 text of a 32-byte digest: 44
  // characters, the last of them '=' because 32 bytes end in a two-byte group.
  const std::string b64 = good.substr(7);
  EXPECT_EQ(sri_hash(good), digest_of("font"));
  const std::string unpadded = "sha256-" + b64.substr(0, b64.size() - 1);
  // Without its '=' the text is 43 characters. The expected error is whatever base64::decode
  // reports for that text, so sri_hash passes the decoder's error through rather than its own.
  EXPECT_EQ(sri_hash(unpadded).error(), base64::decode(b64.substr(0, b64.size() - 1)).error());
  EXPECT_EQ(sri_hash("sha384-" + b64).error(), kNotSha256);
  EXPECT_EQ(sri_hash("SHA256-" + b64).error(), kNotSha256);
  // Both lengths decode cleanly; only their 31 and 33 bytes differ from SHA-256's 32, so
  // kDigestLength comes from the length check alone.
  const Bytes short_digest(31, 7), long_digest(33, 7);
  EXPECT_EQ(sri_hash("sha256-" + base64::encode(short_digest)).error(), kDigestLength);
  EXPECT_EQ(sri_hash("sha256-" + base64::encode(long_digest)).error(), kDigestLength);
  // The last character carries bits past the final byte.
  std::string stray = b64;
  // A final two-byte group leaves two low bits of its third character unused. 'B' and 'C' each set
  // one of those bits, so either replacement gives non-canonical Base64 that the strict decode
  // must refuse.
  stray[stray.size() - 2] = stray[stray.size() - 2] == 'B' ? 'C' : 'B';
  EXPECT_FALSE(sri_hash("sha256-" + stray));
}

// ---- manifest validation (the downloader hands over fixed bytes) ----------------------------

nlohmann::json entry(std::string url, const nlohmann::json& bytes, std::string integrity) {
  // Takes bytes as JSON, so cases can supply zero, negative, fractional or oversized sizes that
  // the validator must reject.
  return {{"url", std::move(url)}, {"bytes", bytes}, {"integrity", std::move(integrity)}};
}

TEST(FontDownloads, ManifestValidationTexts) {
  const std::string manifest_url = std::string("https://fonts.test") + kRelease + kManifestName;
  const std::string good_integrity = integrity_of("x");
  nlohmann::json many = nlohmann::json::array();
  // 513 entries is one past kMaxCatalog; erasing one from a copy gives exactly 512, so the pair
  // tests both sides of the limit.
  for (int i = 0; i < 513; ++i) many.push_back(entry("f.woff2", 1, good_integrity));
  nlohmann::json most = many;
  most.erase(most.begin());
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: valid
  };
  // The unknown "extra" key is present in every case, so the valid cases also show that unknown
  // keys are tolerated, and the comparison below shows they are kept in the returned JSON.
  auto with_fonts = [](std::vector<nlohmann::json> fonts) {
    return nlohmann::json{{"fonts", fonts}, {"extra", true}}.dump();
  };
  // 67108864 is kMaxFontBytes and is accepted; one byte more is refused. A non-object top level
  // and a non-array "fonts" both read as no fonts. The "not json" error is json_text's own parse
  // text, passed through.
  const std::vector<Case> cases = {
      {"valid", with_fonts({entry("f.woff2", 67108864, good_integrity)}), ""},
      {"512 entries", with_fonts(most.get<std::vector<nlohmann::json>>()), ""},
      {"513 entries", with_fonts(many.get<std::vector<nlohmann::json>>()), kCatalogSize},
      {"empty", with_fonts({}), kCatalogSize},
      {"no fonts", R"({"fonts2": []})", kNoFonts},
      {"fonts not array", R"({"fonts": {}})", kNoFonts},
      {"top level array", R"([{"fonts": []}])", kNoFonts},
      {"bytes 0", with_fonts({entry("f", 0, good_integrity)}), kInvalidSize},
      {"bytes too big", with_fonts({entry("f", 67108865, good_integrity)}), kInvalidSize},
      {"bytes negative", with_fonts({entry("f", -1, good_integrity)}), kInvalidSize},
      {"bytes fraction", with_fonts({entry("f", 1.5, good_integrity)}), kInvalidSize},
      {"no url", with_fonts({{{"bytes", 1}, {"integrity", good_integrity}}}), kMissingUrl},
      {"url not text", with_fonts({{{"url", 5}, {"bytes", 1}, {"integrity", good_integrity}}}),
       kMissingUrl},
      {"entry not object", with_fonts({1}), kMissingUrl},
      {"outside", with_fonts({entry("../f", 1, good_integrity)}), kOutsideRelease},
      {"no integrity", with_fonts({{{"url", "f"}, {"bytes", 1}}}), kMissingIntegrity},
      {"md5", with_fonts({entry("f", 1, "md5-AAAA")}), kNotSha256},
      {"not json", "{\"fonts\": [", json_text::parse_text("{\"fonts\": [").error()},
  };
  // All cases share one directory. The case texts differ, so their pins and therefore their
  // manifest-<pin>.json names differ, and no case can find a copy stored by an earlier one.
  TempDir dir;
  for (const auto& c : cases) {
    // Asserts that the manifest is requested at its exact URL with kManifestLimit, then returns
    // the case text. Capturing c by reference is fine because the lambda is only used inside the
    // same iteration.
    Downloader fixed = [&](const std::string& address, std::size_t limit) {
      EXPECT_EQ(address, manifest_url);
      EXPECT_EQ(limit, kManifestLimit);
      return std::expected<Bytes, std::string>(bytes_of(c.text));
    };
    // Each pin is the digest of the case's own text, so the pin check always passes and any error
    // must come from the validation that follows it.
    auto value = manifest(dir.path(), manifest_url, digest_of(c.text), fixed);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << c.name << ": " << value.error();
      EXPECT_EQ(*value, nlohmann::json::parse(c.text)) << c.name;
    } else {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error(), c.error) << c.name;
    }
  }
  // The pin must be 64 hexadecimal digits; an upper-case pin is well-formed but never matches.
  const std::string valid = with_fonts({entry("f", 1, good_integrity)});
  Downloader fixed = [&](const std::string&, std::size_t) {
    return std::expected<Bytes, std::string>(bytes_of(valid));
  };
  // "abc" is not 64 hex digits, so it is refused as kInvalidPin before any download comparison is
  // made.
  EXPECT_EQ(manifest(dir.path(), manifest_url, "abc", fixed).error(), kInvalidPin);
  std::string upper = digest_of(valid);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(manifest(dir.path(), manifest_url, upper, fixed).error(), kManifestMismatch);
}

// ---- against the loopback server ------------------------------------------------------------

struct Release {
  std::string manifest_text;
  std::string pin;
  std::string manifest_url;
};

// gtest constructs a fresh fixture for every test, so each test gets an empty cache_ directory,
// while the server lives for the whole suite and SetUp clears its routes and log.
class FontLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test_https::Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  // A release whose manifest lists `entries`, served with the manifest under its name and each
  // font under `fonts` (path to content); `extra` routes join them.
  Release serve(const std::vector<nlohmann::json>& entries,
                const std::map<std::string, std::string>& fonts,
                nlohmann::json extra = nlohmann::json::object()) {
    // Entries are serialised once and the pin is computed from that exact text, so the served
    // bytes and the pin always agree.
    Release release;
    release.manifest_text = nlohmann::json{{"fonts", entries}}.dump();
    release.pin = digest_of(release.manifest_text);
    release.manifest_url = server_->origin() + kRelease + kManifestName;
    // The extra routes go in first, so a path that also appears in the manifest or the fonts map
    // is overwritten by those later assignments.
    nlohmann::json routes = std::move(extra);
    routes[std::string(kRelease) + kManifestName] = {
        {"body", test_https::Server::body(release.manifest_text)}};
    for (const auto& [path, content] : fonts) {
      routes[path] = {{"body", test_https::Server::body(content)}};
    }
    server_->routes(routes);
    return release;
  }

  // Trusts the server's test CA, with no stop flag.
  Downloader downloader() const { return downloader_for_tests(server_->trust()); }

  // Cached fonts sit under "assets", named by the hex digest of their content plus ".font";
  // entries with identical content therefore resolve to one file.
  std::string font_path(std::string_view content) const {
    return cache_.path() + "/assets/" + digest_of(content) + ".font";
  }

  static test_https::Server* server_;
  TempDir cache_;
};

test_https::Server* FontLoopback::server_ = nullptr;

TEST_F(FontLoopback, DownloadsVerifiesAndCachesManifestAndFont) {
  const std::string font = "OTTO font bytes";
  auto release = serve({entry("a.otf", font.size(), integrity_of(font))},
                       {{std::string(kRelease) + "a.otf", font}});
  auto value = manifest(cache_.path(), release.manifest_url, release.pin, downloader());
  ASSERT_TRUE(value) << value.error();
  // The manifest copy is named by the pin and holds exactly the served text.
  EXPECT_EQ(read_file(cache_.path() + "/manifest-" + release.pin + ".json"), release.manifest_text);

  auto bytes = font_bytes(cache_.path(), release.manifest_url, release.pin, "a.otf", downloader());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, bytes_of(font));
  EXPECT_EQ(read_file(font_path(font)), font);
  // Only the permission bits are compared, and they must be exactly 0600, the mode write_atomic
  // promises.
  struct stat info {};
  ASSERT_EQ(::stat(font_path(font).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The manifest travelled once (the font read found the verified copy), then the font once.
  const auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], std::string(kRelease) + kManifestName);
  EXPECT_EQ(log[1]["path"], std::string(kRelease) + "a.otf");
  EXPECT_EQ(log[1]["headers"]["user-agent"], kUserAgent);
}

// Uses its own server so that stopping it cannot affect the suite's shared one.
TEST_F(FontLoopback, CacheHitsNeedNoNetwork) {
  test_https::Server own;
  const std::string font = "cached font";
  const std::string manifest_text =
      nlohmann::json{
          {"fonts", nlohmann::json::array({entry("a.ttf", font.size(), integrity_of(font)),
                                           entry("b.ttf", font.size(), integrity_of(font))})}}
          .dump();
  own.routes({{std::string(kRelease) + kManifestName, {{"body", own.body(manifest_text)}}},
              {std::string(kRelease) + "a.ttf", {{"body", own.body(font)}}}});
  const std::string manifest_url = own.origin() + kRelease + kManifestName;
  const auto pin = digest_of(manifest_text);
  auto download = downloader_for_tests(own.trust());
  // Warms the cache with the manifest and a.ttf only; b.ttf is never fetched.
  ASSERT_TRUE(font_bytes(cache_.path(), manifest_url, pin, "a.ttf", download));
  // From here any network attempt fails, so each success below must be a cache hit. b.ttf succeeds
  // only because its integrity names the same digest file as a.ttf.
  own.stop();

  EXPECT_TRUE(manifest(cache_.path(), manifest_url, pin, download));
  // Entries with the same integrity share one file.
  for (const char* name : {"a.ttf", "b.ttf"}) {
    auto bytes = font_bytes(cache_.path(), manifest_url, pin, name, download);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error();
    EXPECT_EQ(*bytes, bytes_of(font));
  }
  // Only the manifest's own text names a font, not the address it resolves to.
  EXPECT_EQ(
      font_bytes(cache_.path(), manifest_url, pin, own.origin() + kRelease + "a.ttf", download)
          .error(),
      kNotInCatalog);
}

TEST_F(FontLoopback, CachedFilesThatNoLongerVerifyAreReplaced) {
  const std::string font = "the real font";
  auto release = serve({entry("a.ttf", font.size(), integrity_of(font))},
                       {{std::string(kRelease) + "a.ttf", font}});
  const std::string copy = cache_.path() + "/manifest-" + release.pin + ".json";
  struct Case {
    const char* name;
    std::string manifest;  // what the cached copy holds
    std::string font;      // what the cached font holds
  };
  // The truncated copies fail the size check; the same-size foreign copies pass it and fail only
  // the digest check, so together they cover both checks of read_verified.
  const Case cases[] = {
      {"truncated", release.manifest_text.substr(0, 10), font.substr(0, 4)},
      {"foreign, same size", std::string(release.manifest_text.size(), 'x'),
       std::string(font.size(), 'x')},
  };
  for (const auto& c : cases) {
    // Reset and serve again for each case, so the log counts only that case's requests.
    server_->reset();
    release = serve({entry("a.ttf", font.size(), integrity_of(font))},
                    {{std::string(kRelease) + "a.ttf", font}});
    write_file(copy, c.manifest);
    write_file(font_path(font), c.font);
    auto bytes =
        font_bytes(cache_.path(), release.manifest_url, release.pin, "a.ttf", downloader());
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
    EXPECT_EQ(*bytes, bytes_of(font)) << c.name;
    EXPECT_EQ(read_file(copy), release.manifest_text) << c.name;
    EXPECT_EQ(read_file(font_path(font)), font) << c.name;
    // Two requests, the manifest and then the font: both were fetched again because neither
    // planted copy verified.
    EXPECT_EQ(server_->log().size(), 2u) << c.name;
  }
}

TEST_F(FontLoopback, FailuresStoreNothing) {
  const std::string font = "0123456789";
  const std::string font_route = std::string(kRelease) + "a.ttf";
  struct Case {
    std::string name;
    nlohmann::json font_route;  // how the font is served
    std::string error;          // expected error, or its start
    bool prefix = false;
  };
  // Points at plain http on the server's own port, so a redirect that was followed would appear in
  // the log as a request for "/x".
  const std::string http_target = "http://fonts.test:" + std::to_string(server_->port()) + "/x";
  // With chunked transfer there is no declared length. Nine bytes arrive within the limit but fail
  // the integrity check; eleven bytes exceed it, so the limit given for a font is at most its
  // entry's 10 bytes, not kMaxFontBytes. A 404 body is refused even though it holds the right
  // bytes.
  const std::vector<Case> cases = {
      {"digest differs", {{"body", test_https::Server::body("9876543210")}}, kAssetMismatch},
      {"shorter body",
       {{"body", test_https::Server::body("012345678")}, {"chunked", true}},
       kAssetMismatch},
      {"longer body, no length",
       {{"body", test_https::Server::body("0123456789A")}, {"chunked", true}},
       kTooLarge},
      {"404",
       {{"status", 404}, {"body", test_https::Server::body(font)}},
       std::string(kDownloadFailed) + "The requested URL returned error: 404"},
      {"redirect to http",
       {{"status", 302}, {"headers", {{"location", http_target}}}},
       kDownloadFailed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    auto release =
        serve({entry("a.ttf", font.size(), integrity_of(font))}, {}, {{font_route, c.font_route}});
    auto bytes =
        font_bytes(cache_.path(), release.manifest_url, release.pin, "a.ttf", downloader());
    ASSERT_FALSE(bytes);
    if (c.prefix) {
      EXPECT_THAT(bytes.error(), StartsWith(c.error));
    } else {
      EXPECT_EQ(bytes.error(), c.error);
    }
    // Nothing is cached on failure: neither the digest-named file nor any temporary file under
    // assets.
    EXPECT_FALSE(fs::exists(font_path(font)));
    const std::string assets = cache_.path() + "/assets";
    EXPECT_TRUE(!fs::exists(assets) || fs::is_empty(assets));
  }
  // The redirect was refused, not followed: the plain-http address was never asked.
  for (const auto& logged : server_->log()) EXPECT_NE(logged["path"], "/x");

  // A manifest whose digest is not the pin is neither used nor stored.
  auto release = serve({entry("a.ttf", font.size(), integrity_of(font))}, {});
  auto value =
      manifest(cache_.path(), release.manifest_url, digest_of("another manifest"), downloader());
  EXPECT_EQ(value.error(), kManifestMismatch);
  // The manifest is also not stored under the wrong pin's name.
  EXPECT_FALSE(fs::exists(cache_.path() + "/manifest-" + digest_of("another manifest") + ".json"));
}

TEST_F(FontLoopback, DeclaredLengthOverTheLimitStopsBeforeTheBody) {
  const std::string font = "0123456789";
  // The server declares 14 bytes and withholds the body. Since 14 exceeds the entry's 10, the
  // client must give up on the header alone.
  auto release = serve({entry("a.ttf", font.size(), integrity_of(font))}, {},
                       {{std::string(kRelease) + "a.ttf",
                         {{"body", test_https::Server::body(font + "more")},
                          {"withhold", true},
                          {"declare", font.size() + 4}}}});
  auto bytes = font_bytes(cache_.path(), release.manifest_url, release.pin, "a.ttf", downloader());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), kTooLarge);
  // Waits until the server has recorded whether it sent the body, because the client may close
  // before the server writes that entry. A false then proves the transfer was refused before any
  // body was sent.
  const auto log = server_->log_when([](const nlohmann::json& entries) {
    return entries.size() == 2 && !entries[1]["bodySent"].is_null();
  });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["bodySent"], false);
}

TEST_F(FontLoopback, RedirectsAreFollowedUpToFive) {
  nlohmann::json routes;
  // /r0 through /r5 each redirect to the next path, and /r6 answers.
  for (int i = 0; i < 6; ++i) {
    routes["/r" + std::to_string(i)] = {{"status", 302},
                                        {"headers", {{"location", "/r" + std::to_string(i + 1)}}}};
  }
  routes["/r6"] = {{"body", test_https::Server::body("end")}};
  server_->routes(routes);
  auto download = downloader();
  // From /r1 the chain takes five redirects (r1 through r5) to reach /r6, which is within the
  // limit. From /r0 below it takes six, which is over it.
  auto five = download(server_->origin() + "/r1", 100);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, bytes_of("end"));
  auto six = download(server_->origin() + "/r0", 100);
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error(), StartsWith(kDownloadFailed));
  EXPECT_THAT(six.error(), HasSubstr("redirects"));
}

TEST_F(FontLoopback, AStopRequestedBeforehandFailsTheDownloadWithoutARequest) {
  server_->routes({{"/x", {{"body", test_https::Server::body("x")}}}});
  http::StopFlag stop;
  stop.request();
  auto got = downloader_for_tests(server_->trust(), &stop)(server_->origin() + "/x", 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string(kDownloadFailed) + http::kStopped);
  // An empty log means the stop ended the download before any request reached the server.
  EXPECT_TRUE(server_->log().empty());
  // Without the stop the same download goes through, so the failure was the stop's.
  EXPECT_TRUE(downloader_for_tests(server_->trust())(server_->origin() + "/x", 10));
}

// download uses the platform's trust store, so the test certificate is refused during the
// handshake, before the server logs any request.
TEST(FontDownloads, ProductionClientRefusesTheTestCertificate) {
  test_https::Server server;
  server.routes({{"/x", {{"body", server.body("x")}}}});
  auto got = download("https://localhost:" + std::to_string(server.port()) + "/x", 10);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith(kDownloadFailed));
  EXPECT_TRUE(server.log().empty());
  // The same request with the test CA goes through, so the refusal was the certificate's.
  http::TestTrust trust{server.ca_file(), {}, std::nullopt};
  EXPECT_TRUE(
      downloader_for_tests(trust)("https://localhost:" + std::to_string(server.port()) + "/x", 10));
}

// ---- the cache on disk ----------------------------------------------------------------------

void sparse_file(const std::string& path, std::uint64_t size, std::time_t modified) {
  fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::futimens(file.get(), times), 0);
}

TEST(FontDownloads, PruningRemovesTheLeastRecentlyUsedFirst) {
  TempDir dir;
  const std::string& d = dir.path();
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::string small = "a font read a moment ago";
  // The fonts counted are 300 + small + 150 + 150 + 100 MiB, just over 700 MiB against the 512 MiB
  // budget.
  sparse_file(d + "/keep.font", 300 * MiB, 1000);
  // The oldest of all until it is read.
  write_file(d + "/used.font", small);
  const struct timespec old[2] = {{500, 0}, {500, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/used.font").c_str(), old, 0), 0);
  sparse_file(d + "/c.font", 150 * MiB, 2000);
  sparse_file(d + "/d.font", 150 * MiB, 3000);
  sparse_file(d + "/e.font", 100 * MiB, 4000);
  // Neither counted nor removed: another extension, a bare ".font", a directory, a link.
  sparse_file(d + "/big.woff2", 900 * MiB, 1);
  sparse_file(d + "/.font", 900 * MiB, 1);
  fs::create_directory(d + "/dir.font");
  fs::create_symlink(d + "/keep.font", d + "/link.font");

  // The read touches used.font, making it the newest. The removal order becomes c (2000), d
  // (3000), e (4000); keep is counted but never removed.
  ASSERT_TRUE(read_verified(d + "/used.font", digest_of(small), small.size(), kMaxFontBytes));
  // Removing c leaves about 550 MiB, still over budget; removing d leaves about 400 MiB, which
  // fits, so e and used stay. keep is given through "/./", so it is matched as a normalised path,
  // not as the exact text.
  ASSERT_TRUE(prune_cache(d, d + "/./keep.font"));
  EXPECT_TRUE(fs::exists(d + "/keep.font"));
  EXPECT_TRUE(fs::exists(d + "/used.font"));
  EXPECT_TRUE(fs::exists(d + "/e.font"));
  EXPECT_FALSE(fs::exists(d + "/c.font"));
  EXPECT_FALSE(fs::exists(d + "/d.font"));
  for (const char* stays : {"/big.woff2", "/.font", "/dir.font", "/link.font"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(d + stays))) << stays;
  }
  // A missing directory is an error whose text ends in the OS error number.
  EXPECT_EQ(prune_cache(d + "/missing", d + "/keep.font").error(),
            "No such file or directory (os error 2)");
}

// Sorted so that comparisons do not depend on directory iteration order.
std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) {
      names.push_back(entry.path().filename());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FontDownloads, PruningCountsAndRemovesWhatKilledWritesLeft) {
  TempDir dir;
  const std::string& d = dir.path();
  constexpr std::uint64_t MiB = 1024 * 1024;
  // The process id in a temporary name tells whether its writer still runs: gone belongs to a
  // process that has ended, running to this test itself.
  const std::string gone = std::to_string(test_support::ended_process());
  const std::string running = std::to_string(::getpid());
  sparse_file(d + "/keep.font", 300 * MiB, 1000);
  sparse_file(d + "/old.font", 100 * MiB, 2000);
  // Newer than every font, yet left by a killed write: it goes first, and then the fonts fit.
  const std::string stale = ".tmpAbCdEf." + gone + ".font-cache";
  // Counted, 300 + 100 + 200 = 600 MiB is over budget. Removing the stale file first leaves 400
  // MiB, so old.font survives even though it is the oldest font.
  sparse_file(d + "/" + stale, 200 * MiB, 5000);
  // Neither counted nor removed: a write still under way, and a name that says nothing of whose
  // it is.
  const std::string live = ".tmpAbCdEf." + running + ".font-cache";
  // If this 900 MiB file were counted, the budget could not be met and old.font would go; its
  // survival shows that a live writer's file is ignored.
  sparse_file(d + "/" + live, 900 * MiB, 1);
  sparse_file(d + "/.tmpAbCdEf", 900 * MiB, 1);

  ASSERT_TRUE(prune_cache(d, d + "/keep.font"));
  EXPECT_FALSE(fs::exists(d + "/" + stale));
  EXPECT_TRUE(fs::exists(d + "/old.font"));
  EXPECT_TRUE(fs::exists(d + "/keep.font"));
  EXPECT_EQ(temporary_files(d), (std::vector<std::string>{".tmpAbCdEf", live}));
}

TEST(FontDownloads, AKilledCacheWriteLeavesTheOldOrTheNewBytesAndTheNextWriteCleansUp) {
  TempDir dir;
  const std::string assets = dir.path() + "/assets";
  const std::string path = assets + "/" + std::string(64, 'a') + ".font";
  // Sizes differ, so that no torn mixture of the two can pass for either.
  const Bytes first(256 * 1024, 'a');
  const Bytes second(384 * 1024, 'b');
  ASSERT_TRUE(write_atomic(path, first));
  // The writer alternates the two contents in an endless loop, so only a kill ends it. After each
  // round the file must hold exactly one of them.
  test_support::kill_repeatedly(
      300, std::chrono::microseconds(3000),
      [&] {
        for (unsigned i = 0;; ++i) (void)write_atomic(path, i % 2 ? first : second);
      },
      [&](int round) {
        const std::string now = read_file(path);
        EXPECT_TRUE(now == test_support::as_text(first) || now == test_support::as_text(second))
            << "round " << round << " left " << now.size() << " bytes";
        for (const std::string& name : temporary_files(assets)) {
          // Every leftover must carry the ".font-cache" form with its writer's id, the only form
          // that pruning and later writes clean up.
          EXPECT_TRUE(name.ends_with(".font-cache")) << name << " does not say whose it is";
        }
      });
  // Kills that landed between a temporary file's creation and its rename left that file; how
  // many do depends on timing, so one of a process that is gone is made here too.
  write_file(
      assets + "/.tmpZyXwVu." + std::to_string(test_support::ended_process()) + ".font-cache", "x");
  // One of a process that still runs (this one) and one of another owner stay.
  const std::string running = ".tmpAbCdEf." + std::to_string(::getpid()) + ".font-cache";
  write_file(assets + "/" + running, "x");
  // This name lacks the ".font-cache" ending, so it is not treated as the cache's own and must
  // stay.
  const std::string other = ".tmpAbCdEf.1.report.odt";
  write_file(assets + "/" + other, "x");

  // The next write is of another file of the cache: every left-over goes all the same.
  const std::string next = assets + "/" + std::string(64, 'b') + ".font";
  // The write is to a different target, yet it still removes the dead writer's leftovers in the
  // same directory.
  ASSERT_TRUE(write_atomic(next, bytes_of("next")));
  EXPECT_EQ(read_file(next), "next");
  EXPECT_EQ(temporary_files(assets), (std::vector<std::string>{other, running}));
}

TEST(FontDownloads, ReadVerifiedMisses) {
  TempDir dir;
  const std::string path = dir.path() + "/f.font";
  write_file(path, "content");
  const auto good = digest_of("content");
  // The maximum is inclusive: seven bytes with a maximum of 7 pass. A missing expected size skips
  // only the size check.
  EXPECT_TRUE(read_verified(path, good, 7, 7));
  EXPECT_TRUE(read_verified(path, good, std::nullopt, 100));
  EXPECT_FALSE(read_verified(path, good, 6, 100));  // size differs from the entry's
  EXPECT_FALSE(read_verified(path, good, 7, 6));    // larger than the maximum
  EXPECT_FALSE(read_verified(path, digest_of("other"), 7, 100));
  EXPECT_FALSE(read_verified(dir.path() + "/none.font", good, 7, 100));
  EXPECT_EQ(read_file(path), "content");  // a miss leaves the file in place
}

TEST(FontDownloads, WriteAtomicFailuresLeaveNothing) {
  TempDir dir;
  // A file where a directory is expected.
  write_file(dir.path() + "/blocker", "x");
  // A regular file stands where a directory is needed, so directory creation fails with ENOTDIR's
  // text.
  auto written = write_atomic(dir.path() + "/blocker/sub/f.font", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  // Renaming onto a directory fails after the temporary file was written, and it goes again.
  fs::create_directories(dir.path() + "/d/target.font/inner");
  // The target exists as a non-empty directory, so the final rename fails after the temporary file
  // was written.
  written = write_atomic(dir.path() + "/d/target.font", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), StartsWith("failed to persist temporary file: "));
  // Only target.font is left in d, which shows the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/d"), fs::directory_iterator()), 1);
  // "/" has no file name to write, so it is refused before the disk is touched.
  EXPECT_EQ(write_atomic("/", bytes_of("x")).error(), kInvalidCachePath);
}

TEST(FontDownloads, PoisonedLockFailsEveryCall) {
  FontDownloadLock lock;
  {
    // The guard is released at the end of the block; poisoning it marks the mutex for every later
    // lock.
    auto held = lock.mutex.lock();
    ASSERT_TRUE(held);
    held->poison();
  }
  // With HOME pointing at a nonexistent directory, both calls can fail only on the lock, before
  // any path is used or any download is attempted.
  const env::Fixed environment{{"HOME", "/nonexistent"}};
  wv::PathResolver paths(environment, "com.example.test");
  EXPECT_EQ(load_catalog(lock, paths).error(), guarded::kPoisonedLock);
  EXPECT_EQ(read_font(lock, paths, "a.ttf").error(), guarded::kPoisonedLock);
}

}  // namespace
}  // namespace font_downloads
