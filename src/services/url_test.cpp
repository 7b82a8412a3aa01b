#include "services/url.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace url {
namespace {

// Each case is an input and an optional base; the expected parts come from Node's own URL parser,
// run over the same table while the test runs.
struct Case {
  const char* input;
  const char* base = nullptr;
};

const Case kCases[] = {
    // The addresses the services use, and references against a release directory.
    {"https://fonts.test/fonts/releases/0.1.0-d10c736339a4/rerezi-zizov-manifest.json"},
    {".", "https://fonts.test/fonts/releases/0.1.0-d10c736339a4/rerezi-zizov-manifest.json"},
    {"a.woff2", "https://fonts.test/fonts/releases/1/"},
    {"../a.woff2", "https://fonts.test/fonts/releases/1/"},
    {"sub/a.woff2", "https://fonts.test/fonts/releases/1/"},
    {"//other.test/a", "https://fonts.test/fonts/releases/1/"},
    {"/abs", "https://fonts.test/fonts/releases/1/"},
    {"?q", "https://fonts.test/fonts/releases/1/m.json"},
    {"#f", "https://fonts.test/fonts/releases/1/m.json"},
    {"", "https://fonts.test/fonts/releases/1/m.json#x"},
    {"https://collector.test/api/v1/feedback"},
    {"https://user:pass@collector.test/api/v1/logs"},
    {"https://@collector.test/x"},
    {"https://user@/x"},
    {"https:///x"},
    {"https://h:/x"},
    // Backslashes in special URLs.
    {"https:\\\\fonts.test\\a\\b"},
    {"..\\x", "https://fonts.test/a/b/c"},
    {"foo://h/a\\b"},
    // Dot segments, also percent-encoded.
    {"https://h/a/./b/../c"},
    {"https://h/a/%2e/b/%2E%2e/c"},
    {"https://h/a/.%2E"},
    {"https://h/a/b/.."},
    {"https://h/../../x"},
    // Default and other ports.
    {"https://h:443/"},
    {"HTTPS://H:0443/"},
    {"https://h:8443/"},
    {"http://h:80/"},
    {"ftp://h:21/"},
    {"wss://h:443/"},
    {"https://h:65535/"},
    {"https://h:65536/"},
    {"https://h:1a/"},
    // Hosts: IPv4 shorthand, numbers, IPv6, case and escapes.
    {"http://127.1/"},
    {"http://0x7f.0.0.1/"},
    {"http://0177.0.0.1/"},
    {"http://2130706433/"},
    {"http://1.2.3.4.5/"},
    {"http://1.2.3.256/"},
    {"http://999999999999/"},
    {"http://1.2.3.09/"},
    {"http://a.1/"},
    {"http://1.2.3.4./"},
    {"http://[::1]:8080/"},
    {"http://[1:0:0:2::3:0]/"},
    {"http://[0:0:0:0:0:ffff:192.168.0.1]/"},
    {"http://[1::2::3]/"},
    {"http://[::1/"},
    {"https://EX%41mple.COM/"},
    {"https://ex ample.com/"},
    {"https://ex%25ample.com/"},
    {"https://ex%2Fample.com/"},
    // Tabs, line breaks and surrounding blanks are removed.
    {" \thttps://fonts\n.test/a\rb\t "},
    {"ht\ntps://h/"},
    // User information, queries and fragments are escaped by their own sets.
    {"https://us er:p@ss:w@h/"},
    {"https://h/p a\"th<>?q u\"e'ry#fr ag`"},
    {"foo://h/?q'x"},
    {"https://h/%zz/é"},
    // Non-special and opaque URLs.
    {"mailto:someone@example.com"},
    {"foo:bar?x#y"},
    {"foo://"},
    {"foo:/a/../b"},
    {"foo:/.//p"},
    {"#frag", "mailto:someone@example.com"},
    {"x", "mailto:someone@example.com"},
    // Nothing to go on.
    {"a.woff2"},
    {""},
    {"1https://h/"},
};

nlohmann::json ours(const Case& c) {
  std::expected<Url, std::string> parsed = std::unexpected(std::string());
  if (c.base) {
    auto base = parse(c.base);
    if (!base) return {{"error", true}};
    parsed = join(*base, c.input);
  } else {
    parsed = parse(c.input);
  }
  if (!parsed) return {{"error", true}};
  const Url& u = *parsed;
  const std::string port = u.port ? std::to_string(*u.port) : "";
  return {
      {"href", u.href()},
      {"origin", u.origin()},
      {"protocol", u.scheme + ":"},
      {"username", u.username},
      {"password", u.password},
      {"hostname", u.host.value_or("")},
      {"host", u.host.value_or("") + (port.empty() ? "" : ":" + port)},
      {"port", port},
      {"pathname", u.pathname()},
      {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
      {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
  };
}

constexpr const char* kOracle = R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    const { href, origin, protocol, username, password, hostname, host, port, pathname, search,
            hash } = u;
    return { href, origin, protocol, username, password, hostname, host, port, pathname, search,
             hash };
  } catch {
    return { error: true };
  }
});
process.stdout.write(JSON.stringify(out));
)";

TEST(Url, MatchesNodeUrlParser) {
  nlohmann::json table = nlohmann::json::array();
  for (const auto& c : kCases) {
    table.push_back({c.input, c.base ? nlohmann::json(c.base) : nlohmann::json(nullptr)});
  }
  char pattern[] = "/tmp/penvora-url-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(pattern) << table.dump();
  const std::string command =
      std::string("'") + PENVORA_NODE + "' -e \"$PENVORA_URL_ORACLE\" '" + pattern + "'";
  ::setenv("PENVORA_URL_ORACLE", kOracle, 1);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove(pattern);

  const auto expected = nlohmann::json::parse(output);
  ASSERT_EQ(expected.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(ours(c), expected[i])
        << "input: " << c.input << "  base: " << (c.base ? c.base : "-");
  }
}

TEST(Url, OriginComparisonFillsInDefaultPorts) {
  auto a = parse("https://h/x");
  auto b = parse("https://h:443/y");
  auto c = parse("https://h:8443/x");
  auto d = parse("http://h:443/x");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(a->same_origin(*b));
  EXPECT_FALSE(a->same_origin(*c));
  EXPECT_FALSE(a->same_origin(*d));
  EXPECT_EQ(parse("file:///etc/passwd").error(), "file URLs are not supported");
}

}  // namespace
}  // namespace url
