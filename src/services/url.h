#pragma once
// The part of the WHATWG URL Standard that the services need: parsing an absolute URL, resolving
// a reference against a base, and the parts of the result (serialised path, origin, user name,
// password, query, fragment). Parsing follows the standard's basic URL parser without state
// override, with two limits: "file" URLs are refused, and a host with characters outside ASCII
// (which would need international domain name processing) is refused rather than converted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

struct Url {
  // Lower case, without the ":".
  std::string scheme;
  // Percent-encoded, as serialised.
  std::string username;
  std::string password;
  // The serialised host ("example.com", "10.0.0.1", "[::1]"); empty for an empty host, nothing for
  // a URL without an authority.
  std::optional<std::string> host;
  // Nothing when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  // The path segments of a hierarchical path.
  std::vector<std::string> path;
  // The whole path of a URL that cannot be a base ("mailto:someone").
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // One of the standard's special schemes: "ftp", "http", "https", "ws", "wss".
  [[nodiscard]] bool special() const;
  // A URL with an opaque path cannot serve as a base and has no hierarchical path.
  [[nodiscard]] bool has_opaque_path() const { return opaque_path.has_value(); }
  // The serialised path: "/a/b" for segments "a" and "b", the opaque path as it stands.
  [[nodiscard]] std::string pathname() const;
  // The port, with the scheme's default filled in when none is written.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
  // The serialised origin: "https://host[:port]" for a special scheme, "null" otherwise.
  [[nodiscard]] std::string origin() const;
  // True when both have the same tuple origin (scheme, host, port with defaults filled in).
  [[nodiscard]] bool same_origin(const Url& other) const;
  // The whole serialised URL.
  [[nodiscard]] std::string href() const;
};

// Parses `input` as an absolute URL, or as a reference resolved against `base` when one is
// given. The error is the parser's sentence ("relative URL without a base", "invalid port
// number", ...).
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input,
                                                    const Url* base = nullptr);

// `parse(input, &base)`.
[[nodiscard]] std::expected<Url, std::string> join(const Url& base, std::string_view input);

}  // namespace url
