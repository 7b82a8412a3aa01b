/*
 * Tests the compiled-in configuration: the security policy text, the identity and single window of
 * the built context, the updater plugin and its key, the strict version and address parsers, and
 * the default window icon. Tests that need the context build a fresh one through `context`.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/window_icon.h"

namespace {

// The output buffer of text.size() bytes is larger than any decoded result; a decoding error gives
// an empty string.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For example, 152 characters without padding decode to 114 bytes, while "QQ==" decodes to 3
  // bytes of which 2 are padding, leaving 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A failed build fails the calling test and prints the error text.
app_config::ApplicationContext context() {
  auto built = app_context::build(AssetTable::compiled_in());
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

TEST(AppConfig, PolicyHasItsEightDirectivesInOrder) {
  std::string policy = app_config::content_security_policy;
  EXPECT_EQ(policy.size(), 333u);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find("; ", start);
    std::string directive =
        policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"default-src", "connect-src", "img-src", "font-src",
                                      "style-src", "script-src", "media-src", "worker-src"}));
  EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost blob: https://"),
            std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);
  // The first "unsafe-eval'" after script-src must be the tail of "wasm-unsafe-eval'", which
  // starts 5 characters ("wasm-") earlier, so no bare 'unsafe-eval' comes before it.
  EXPECT_EQ(policy.find("unsafe-eval'", policy.find("script-src")),
            policy.find("wasm-unsafe-eval'") + 5);
}

TEST(AppConfig, ContextHoldsTheIdentityAndTheOneMainWindow) {
  auto ctx = context();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Penvora");
  EXPECT_EQ(c.main_binary_name, "penvora-app");
  EXPECT_EQ(c.version, "1.8.1");
  EXPECT_EQ(c.identifier, "com.tavrex.vureri");
  EXPECT_EQ(c.security.csp, app_config::content_security_policy);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_FALSE(c.with_global_script_interface);

  ASSERT_EQ(c.windows.size(), 1u);
  auto main = c.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Penvora");
  EXPECT_EQ(main->width, 1440);
  EXPECT_EQ(main->height, 940);
  EXPECT_EQ(main->min_width, 900);
  EXPECT_EQ(main->min_height, 620);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->create);
  EXPECT_TRUE(main->resizable);
  // Lookup is exact: a different case, a trailing space, other labels and the empty label all
  // miss.
  for (const char* other : {"Main", "main ", "document-1", "presentation-audience", ""})
    EXPECT_FALSE(c.window(other)) << other;

  EXPECT_EQ(ctx.package.version.text(), "1.8.1");
  EXPECT_EQ(ctx.permissions, &permissions::compiled_in());
  EXPECT_EQ(ctx.package.name, "Penvora");
  ASSERT_EQ(c.build.dev_url->port, 1420);
  EXPECT_EQ(c.build.dev_url->host, "127.0.0.1");
}

TEST(AppConfig, UpdaterIsTheOnlyPluginSettingAndCarriesAMinisignKey) {
  auto ctx = context();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const auto& updater = ctx.config.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));

  std::string pubkey = updater["pubkey"];
  // 152 unpadded Base64 characters give 114 bytes: a 56-byte comment line, a newline, a
  // 56-character key line and a final newline.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  std::string comment = file.substr(0, 56);
  // The key line decodes to 42 bytes: a two-byte algorithm tag, an eight-byte identifier and the
  // 32-byte Ed25519 key.
  std::string key = base64_decode(file.substr(57, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment ends with the key identifier, written as hexadecimal digits of its little-endian
  // bytes.
  std::string id;
  char buf[3];
  // Bytes 9 down to 2 are printed highest first, turning the eight little-endian identifier bytes
  // into 16 hexadecimal digits.
  for (int i = 9; i >= 2; --i) {
    std::snprintf(buf, sizeof buf, "%02X",
                  static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    id += buf;
  }
  EXPECT_TRUE(comment.ends_with(id)) << comment;
}

TEST(AppConfig, VersionsParseOnlyInTheirStrictForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Rejected forms: two or four numbers, a leading zero, a non-digit, an empty pre-release, a
  // leading dash, empty text and an empty build identifier.
  const Case cases[] = {
      {"1.8.1", true},    {"0.0.0", true},  {"1.2.3-rc.1+build.5", true},
      {"10.20.30", true}, {"1.8", false},   {"01.8.1", false},
      {"1.8.1.4", false}, {"1.8.x", false}, {"1.8.1-", false},
      {"-1.8.1", false},  {"", false},      {"1.8.1+a..b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_config::parse_version(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(app_config::parse_version("1.2.3-rc.1+build.5")->pre, "rc.1");
}

TEST(AppConfig, UrlsParseWithTheirPort) {
  EXPECT_EQ(app_config::parse_url("https://tavrex.com")->port, 443);
  EXPECT_EQ(app_config::parse_url("http://127.0.0.1:1420/")->path, "/");
  // No scheme, an unsupported scheme, an empty host, a port above 65535 and a space in the host.
  for (const char* bad :
       {"127.0.0.1:1420", "ftp://x/", "http://:80/", "http://a:99999/", "http://a b/"})
    EXPECT_FALSE(app_config::parse_url(bad)) << bad;
}

TEST(AppConfig, DefaultWindowIconIsOpaqueInTheMiddleAndComesAsPng) {
  auto rgba = window_icon::rgba();
  // A 32 by 32 RGBA image puts the alpha of pixel (16, 16) at (16 * 32 + 16) * 4 + 3 = 2115.
  EXPECT_EQ(rgba[(16 * 32 + 16) * 4 + 3], 255);  // the centre is covered
  EXPECT_EQ(rgba[3], 0);                         // the rounded corner is transparent
  auto png = window_icon::png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
