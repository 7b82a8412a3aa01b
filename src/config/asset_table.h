#pragma once
// The embedded front end: every file of web/, brotli-compressed at build time and keyed by its
// absolute path ("/index.html", "/assets/app.js"), with the SHA-256 hash sources of its scripts
// that the pages' content security policy admits. The generated data stays in the program's
// constant data; the table only refers to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/assets.h"

namespace asset_table {

struct Entry {
  const char* key;  // nullptr for an empty slot
  const std::uint8_t* data;
  std::size_t size;
};

struct PageHashes {
  const char* key;
  const char* const* hashes;
  std::size_t count;
};

// The generated layout: `slot_count` is a power of two, and under `seed` every key hashes to a
// slot of its own (asset_hash::slot_hash).
struct Embedded {
  const Entry* slots;
  std::size_t slot_count;
  std::uint64_t seed;
  const char* const* script_hashes;
  std::size_t script_hash_count;
  const PageHashes* pages;
  std::size_t page_count;
};

// The table generated from web/ at build time.
const Embedded& embedded();

}  // namespace asset_table

class AssetTable {
 public:
  explicit AssetTable(const asset_table::Embedded& data) : data_(&data) {}
  // The front end compiled into this program.
  [[nodiscard]] static AssetTable compiled_in() { return AssetTable(asset_table::embedded()); }

  // The decompressed bytes of the entry at `path` (a leading "/" is added when missing), or
  // nothing when there is no such entry or it does not decompress.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // The hash sources that admit scripts on the page at `key`: the global script hashes followed
  // by the page's own.
  [[nodiscard]] std::vector<std::string> page_hashes(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  // The compressed bytes stored under exactly `key`, found with one slot probe and one comparison.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> compressed(std::string_view key) const;

 private:
  const asset_table::Embedded* data_;
};

namespace asset_table {

// `policy` with `script-src` holding 'self' once, followed by each of `hashes`; the directives are
// written as their name and sources separated by single spaces and joined with "; ".
[[nodiscard]] std::string extend_policy(std::string_view policy,
                                        const std::vector<std::string>& hashes);

// The table as the webview layer's `app` scheme serves it: entries by key, and HTML pages with
// `policy` extended by the start page's script hashes. Every page of this front end has the same
// hashes (no page holds scripts of its own), so one policy text serves them all.
[[nodiscard]] wv::AssetSource source(const AssetTable& table, std::string_view policy);

}  // namespace asset_table
