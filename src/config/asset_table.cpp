/*
 * Looks up, decompresses and lists the entries of the embedded front-end table, and turns the
 * table into the webview layer's asset source. Every lookup goes through `compressed`, which
 * probes the one slot the shared hash gives. `source` pairs that lookup with a policy whose
 * script-src admits the start page's script hashes.
 */
#include "config/asset_table.h"

#include <algorithm>

#include "config/asset_hash.h"

std::optional<std::span<const std::uint8_t>> AssetTable::compressed(std::string_view key) const {
  // Guards the mask below, where slot_count - 1 would wrap for an empty table.
  if (data_->slot_count == 0) return std::nullopt;
  // The mask needs slot_count to be a power of two. The stored key is still compared, because any
  // other text also lands in some slot.
  const auto& entry =
      data_->slots[asset_hash::slot_hash(key, data_->seed) & (data_->slot_count - 1)];
  if (entry.key == nullptr || key != entry.key) return std::nullopt;
  return std::span<const std::uint8_t>(entry.data, entry.size);
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  std::string key;
  if (!path.starts_with('/')) key = "/";
  key += path;
  auto bytes = compressed(key);
  if (!bytes) return std::nullopt;
  auto decoded = wv::brotli_decode(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::vector<std::string> AssetTable::page_hashes(std::string_view key) const {
  // Global hashes come first, then those of every page record with a matching key.
  std::vector<std::string> out(data_->script_hashes,
                               data_->script_hashes + data_->script_hash_count);
  for (std::size_t i = 0; i < data_->page_count; ++i) {
    const auto& page = data_->pages[i];
    if (key == page.key) out.insert(out.end(), page.hashes, page.hashes + page.count);
  }
  return out;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < data_->slot_count; ++i)
    if (data_->slots[i].key != nullptr) out.emplace_back(data_->slots[i].key);
  // Slot order follows the hash, so the keys are sorted for a stable listing.
  std::sort(out.begin(), out.end());
  return out;
}

namespace asset_table {

std::string extend_policy(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out;
  bool had_script_src = false;
  std::size_t start = 0;
  // `<=` makes the text after the last ';' a directive of its own. An empty policy gives one empty
  // directive, which is dropped, and that leaves only the appended script-src.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    start = end + 1;
    // Split into words; empty directives (from ";;" or a trailing ";") are dropped.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < directive.size()) {
      while (i < directive.size() && directive[i] == ' ') ++i;
      std::size_t j = i;
      while (j < directive.size() && directive[j] != ' ') ++j;
      if (j > i) words.push_back(directive.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    std::vector<std::string> sources(words.begin() + 1, words.end());
    // Each script-src directive gets 'self' at most once, at the front, and all the hashes at the
    // end.
    if (words[0] == "script-src") {
      had_script_src = true;
      if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
        sources.insert(sources.begin(), "'self'");
      sources.insert(sources.end(), hashes.begin(), hashes.end());
    }
    if (!out.empty()) out += "; ";
    out += words[0];
    for (const auto& s : sources) out += " " + s;
  }
  // For example, "default-src 'self'" becomes "default-src 'self'; script-src 'self'" followed by
  // the hashes.
  if (!had_script_src) {
    if (!out.empty()) out += "; ";
    out += "script-src 'self'";
    for (const auto& h : hashes) out += " " + h;
  }
  return out;
}

wv::AssetSource source(const AssetTable& table, std::string_view policy) {
  wv::AssetSource out;
  // Captures the table by value, which copies only its pointer, so the embedded data must outlive
  // the source.
  out.find = [table](std::string_view key) -> std::optional<wv::AssetEntry> {
    auto bytes = table.compressed(key);
    if (!bytes) return std::nullopt;
    return wv::AssetEntry{*bytes, {}};
  };
  out.content_security_policy = extend_policy(policy, table.page_hashes("/index.html"));
  return out;
}

}  // namespace asset_table
