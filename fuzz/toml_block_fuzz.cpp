// The managed TOML block: the first line is the client's path, the rest a TOML file. Added to a
// file that a TOML parser reads and that has no block yet, the block leaves a file that still
// parses whenever the rewrite would be written, holds the entry, and keeps every other setting;
// cutting the block out again gives back the same settings.
#include "automation/ai_connect_files.h"
#include "fuzz_check.h"

using ai_connect::TomlDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [client, text] = fuzz::first_line(fuzz::text(data, size));
  (void)ai_connect::has_line_starting_with(text, "[mcp_servers");
  auto ranges = ai_connect::codex_section_ranges(text);
  auto cut = ai_connect::without_codex_section(text);
  auto original = TomlDocument::parse(text);
  if (!ranges || *ranges || !cut || !original || original->has_entry()) return 0;
  FUZZ_CHECK(*cut == text);

  std::string with_block(text);
  if (!with_block.empty() && !with_block.ends_with('\n')) with_block += '\n';
  with_block += ai_connect::codex_section(client);
  auto written = TomlDocument::parse(with_block);
  auto block = TomlDocument::parse(ai_connect::codex_section(client));
  FUZZ_CHECK(block.has_value());
  // A "mcp_servers" that is not a table cannot take the block; the rewrite refuses such files.
  if (!written) return 0;
  FUZZ_CHECK(written->has_entry());
  FUZZ_CHECK(written->same_entry(*block));
  FUZZ_CHECK(written->same_settings_apart_from_entry(*original));

  auto removed = ai_connect::without_codex_section(with_block);
  FUZZ_CHECK(removed.has_value());
  auto after = TomlDocument::parse(*removed);
  FUZZ_CHECK(after && !after->has_entry() && after->same_settings_apart_from_entry(*original));
  return 0;
}
