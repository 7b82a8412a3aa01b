/*
 * Tests the helpers that connect an AI client through its configuration files. They cover the TOML
 * connection block: how it is quoted, how it is found between its marker lines and how it is
 * removed. They also cover parsed TOML documents compared apart from the server entry, reading and
 * rendering JSON configuration files, and the names of backup and temporary side files. The write
 * path tested last stages a temporary file, keeps the previous content as a backup and renames the
 * new file into place. TOML output is checked by reading it back with toml++, and file tests run
 * in a fresh directory from the TempDir fixture.
 */
#include "automation/ai_connect_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include "automation/toml_library.h"

#include "automation/ai_connect_fake_system.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "support/expected.h"
#include "support/fifo.h"
#include "support/kill_loop.h"
#include "support/temp_dir.h"

namespace ai_connect {
namespace {
namespace fs = std::filesystem;

// Copies of the marker lines as std::string, so the cases can build expected texts with operator+.
const std::string kStart(kStartMarker);
const std::string kEnd(kEndMarker);

using testing::put;
using testing::slurp;

// Gives each file test its own directory, removed with the fixture. `temp` is declared before
// `dir`, and members are built in declaration order, so the reference binds to a path that already
// exists.
class TempDir : public ::testing::Test {
 protected:
  test_support::TempDir temp{"aiconnect-files"};
  const fs::path& dir = temp.path();
};

// A text as toml++ reads it; the parser's complaint when it does not parse.
toml::table toml_table(const std::string& text) {
  // Throws instead of returning an empty table, so a block that does not parse is reported through
  // the callers' try blocks with the parser's own description.
  toml::parse_result result = toml::parse(text);
  if (!result) throw std::runtime_error(std::string(result.error().description()));
  return std::move(result).table();
}

// The command path read back from a block by an independent TOML parser.
std::string toml_command(const std::string& text) {
  const toml::table table = toml_table(text);
  // Indexing a missing key gives an empty node view rather than throwing, so an absent entry shows
  // up as an empty optional and is turned into the exception below.
  const auto command = table["mcp_servers"]["sylvantic-office"]["command"].value<std::string>();
  if (!command) throw std::runtime_error("no command in the block");
  return *command;
}

// Checks the exact bytes of the block and also that a real TOML parser accepts its array and
// inline table.
TEST(CodexSection, IsSixLinesThatATomlParserReads) {
  const std::string block = codex_section("/opt/Penvora/penvora");
  EXPECT_EQ(block, kStart +
                       "\n[mcp_servers.\"sylvantic-office\"]\ncommand = \"/opt/Penvora/penvora\"\n"
                       "args = [\"mcp\"]\nenv = { SYLVANTIC_VURERI_VERSION = \"0.1.75\" }\n" +
                       kEnd + "\n");
  const toml::table table = toml_table(block);
  const auto* entry = table["mcp_servers"]["sylvantic-office"].as_table();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["args"][0].value<std::string>(), "mcp");
  EXPECT_EQ((*entry)["env"]["SYLVANTIC_VURERI_VERSION"].value<std::string>(), "0.1.75");
}

TEST(CodexSection, EscapesEveryPathIntoOneValidLiteral) {
  struct Case {
    std::string path;
    std::string literal;
  };
  const Case cases[] = {
      {"/opt/My Apps/penvora", R"("/opt/My Apps/penvora")"},
      {"/o\"q\\b/penvora", R"("/o\"q\\b/penvora")"},
      {"/a\b\t\n\f\r\x01\x1f/p", R"("/a\b\t\n\f\r\u0001\u001f/p")"},
      {"/del\x7f/p", R"("/del\u007f/p")"},
      {"/\xC3\xA9t\xC3\xA9/\xE6\x96\x87/p", "\"/\xC3\xA9t\xC3\xA9/\xE6\x96\x87/p\""},
      // Bytes that are not UTF-8 are registered as U+FFFD.
      {"/bad\xFF/p", "\"/bad\xEF\xBF\xBD/p\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(quoted_literal(c.path), c.literal);
    // toml_command throws when the block does not parse. ADD_FAILURE records that and lets the
    // remaining cases run.
    try {
      // The expected read-back is the lossy UTF-8 form of the path, so the invalid-byte case
      // compares against the replacement character rather than the original byte.
      EXPECT_EQ(toml_command(codex_section(c.path)), utf8::lossy(c.path));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(CodexSection, RandomClientPathsReadBackUnchanged) {
  // Pieces that are hard to quote, mixed at random with plain characters.
  const std::vector<std::string> pieces = {
      "\"",       "\\",   "'", " ", "\t", "\n",      "\r",       "\x7f",         "\x01",
      "\x1b",     "\x1f", "/", "a", "Z",  "0",       "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
      "\xC2\x85", "#",    "[", "]", "=",  "\\u0041", "${HOME}"};
  // A fixed seed makes a failing round reproducible.
  std::mt19937 random(20261213);
  for (int round = 0; round < 2000; ++round) {
    std::string path = "/";
    // Each path is "/" followed by 1 to 24 random pieces, which gives 2000 paths in all.
    const int length = std::uniform_int_distribution<int>(1, 24)(random);
    for (int i = 0; i < length; ++i)
      path += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    // The trace shows the path as a quoted literal, so control bytes in a failing case are
    // visible.
    SCOPED_TRACE(quoted_literal(path));
    try {
      // ASSERT_EQ and FAIL end the test at the first bad round instead of reporting up to 2000
      // failures.
      ASSERT_EQ(toml_command(codex_section(path)), path);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
}

// BlockRanges holds four byte offsets: where the start marker line begins, where the entry's own
// table ends, where the end marker line begins, and just past the end marker. In "plain block" the
// 6-byte prefix "a = 1\n" puts block_start at 6, and block_end is 6 + block.size(), just after the
// end marker's line feed.
TEST(CodexSectionRanges, FindsOnlyMarkersThatBeginALine) {
  const std::string block = codex_section("/p");
  const std::string extra = "[profiles.x]\nmodel = \"m\"\n";
  const std::string extended = kStart + "\n[mcp_servers.\"sylvantic-office\"]\ncommand = \"/p\"\n" +
                               extra + kEnd + "\nafter = 1\n";
  const std::string crlf = kStart +
                           "\r\n[mcp_servers.\"sylvantic-office\"]\r\ncommand = \"/p\"\r\n" + kEnd +
                           "\r\nx = 1\r\n";
  struct Case {
    std::string name;
    std::string text;
    // An outer error means the text is malformed. An inner empty optional means the text has no
    // block at all.
    std::optional<BlockRanges> ranges;  // nothing: no block
  };
  // In "further table inside" the table ends where "[profiles" starts, before the end marker. In
  // "text behind the end marker" block_end stops right after the marker, so the trailing text on
  // that line is outside the block.
  const Case cases[] = {
      {"no block", "model = \"m\"\n", std::nullopt},
      {"commented-out markers", "# " + kStart + "\nmodel = \"m\"\n# " + kEnd + "\n", std::nullopt},
      {"plain block", "a = 1\n" + block + "b = 2\n",
       BlockRanges{6, 6 + block.size() - kEnd.size() - 1, 6 + block.size() - kEnd.size() - 1,
                   6 + block.size()}},
      {"block without final line feed", block.substr(0, block.size() - 1),
       BlockRanges{0, block.size() - kEnd.size() - 1, block.size() - kEnd.size() - 1,
                   block.size() - 1}},
      {"further table inside", extended,
       BlockRanges{0, extended.find("[profiles"), extended.find(kEnd), extended.find("after")}},
      {"carriage returns", crlf,
       BlockRanges{0, crlf.find(kEnd), crlf.find(kEnd), crlf.find("x = 1")}},
      {"text behind the end marker", block.substr(0, block.size() - 1) + " trailing\n",
       BlockRanges{0, block.size() - kEnd.size() - 1, block.size() - kEnd.size() - 1,
                   block.size() - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer expected fails only for an incomplete block; every case here is complete or has no
    // markers.
    auto ranges = codex_section_ranges(c.text);
    ASSERT_TRUE(ranges) << ranges.error();
    ASSERT_EQ(ranges->has_value(), c.ranges.has_value());
    if (!c.ranges) continue;
    EXPECT_EQ((*ranges)->block_start, c.ranges->block_start);
    EXPECT_EQ((*ranges)->table_end, c.ranges->table_end);
    EXPECT_EQ((*ranges)->end_marker_start, c.ranges->end_marker_start);
    EXPECT_EQ((*ranges)->block_end, c.ranges->block_end);
  }
}

// Covers three texts: a start with no end, an end that comes before the start, and an end marker
// that follows other text on its line. Finder and remover must give the same message.
TEST(CodexSectionRanges, AStartWithoutAnEndIsIncomplete) {
  const std::string texts[] = {
      kStart + "\n[mcp_servers.\"sylvantic-office\"]\ncommand = \"/p\"\n",
      kEnd + "\n" + kStart + "\n[mcp_servers.\"sylvantic-office\"]\n",
      // An end marker that does not begin a line does not close the block.
      kStart + "\n[mcp_servers.\"sylvantic-office\"]\nnote = 1 # " + kEnd + "\n",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(codex_section_ranges(text).error(), "the Penvora connection block is incomplete");
    EXPECT_EQ(without_codex_section(text).error(), "the Penvora connection block is incomplete");
  }
}

// In "further table inside" the extra table between the entry and the end marker survives. Only
// the marker lines and the entry's own table are cut out. With two blocks only the first one goes.
TEST(WithoutCodexSection, RemovesTheFirstBlockAndKeepsEverythingElse) {
  const std::string block = codex_section("/p");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no block", "a = 1\n", "a = 1\n"},
      {"block between settings", "a = 1\n" + block + "[b]\nc = 2\n", "a = 1\n[b]\nc = 2\n"},
      {"further table inside",
       kStart + "\n[mcp_servers.\"sylvantic-office\"]\ncommand = \"/p\"\n[extra]\nk = 1\n" + kEnd +
           "\nz = 0\n",
       "[extra]\nk = 1\nz = 0\n"},
      {"two blocks", block + "mid = 1\n" + block, "mid = 1\n" + block},
      {"commented-out start marker keeps the next setting",
       "# " + kStart + "\nkeep = true\n# " + kEnd + "\n",
       "# " + kStart + "\nkeep = true\n# " + kEnd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rest = without_codex_section(c.text);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, c.expected);
  }
}

// The entry counts as present whatever key spelling, spacing, dotted key or inline table names it,
// and even when its value is a subtable only or not a table at all. An array of tables, a similar
// key name, or the name inside a comment or string does not count, and the empty text has no
// entry.
TEST(TomlDocument, FindsTheEntryByItsKeyPathInEverySpelling) {
  struct Case {
    std::string text;
    bool has_entry;
  };
  const Case cases[] = {
      {"", false},
      {"[mcp_servers.\"sylvantic-office\"]\ncommand = \"x\"\n", true},
      {"[mcp_servers.sylvantic-office]\n", true},
      {"[mcp_servers.'sylvantic-office']\n", true},
      {"[ mcp_servers . \"sylvantic-office\" ]\n", true},
      {"[mcp_servers.\"sylvantic-office\".env]\nK = \"v\"\n", true},
      {"mcp_servers.sylvantic-office.command = \"x\"\n", true},
      {"mcp_servers = { sylvantic-office = { command = \"x\" } }\n", true},
      {"[mcp_servers]\nsylvantic-office = \"not even a table\"\n", true},
      {"[mcp_servers.\"sylvantic-office2\"]\n", false},
      {"[other.\"sylvantic-office\"]\n", false},
      {"[[mcp_servers]]\nname = \"sylvantic-office\"\n", false},
      {"# [mcp_servers.\"sylvantic-office\"]\nnote = \"[mcp_servers.sylvantic-office]\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = TomlDocument::parse(c.text);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->has_entry(), c.has_entry);
  }
  // The parser's own description, then where it stopped.
  EXPECT_THAT(TomlDocument::parse("a = 1\n[t]\nb = \n").error(),
              ::testing::MatchesRegex(".*expected value.* at line 3 column 5"));
  // Defining the same table twice is reported at the second header.
  EXPECT_THAT(TomlDocument::parse("[t]\n[t]\n").error(),
              ::testing::MatchesRegex(".*redefine.* at line 2 column 1"));
}

// Non-ASCII characters where the parser asks whether white space goes on: after a line-ending
// backslash in a multi-line string, at the start of a key, and where a value should begin. The
// sanitizer builds stop at any undefined step of the parser; every build must read these alike.
TEST(TomlDocument, ReadsNonAsciiTextWhereWhiteSpaceMayFollow) {
  struct Case {
    std::string text;
    std::string value;  // what `s` reads as; empty: the text does not parse
    std::string error;  // a pattern for the parser's complaint
  };
  const Case cases[] = {
      {"s = \"\"\"\\\n\u00A7\"\"\"\n", "\u00A7", ""},
      {"s = \"\"\"\\\n  \u043F\u0440\u0438\u0432\u0435\u0442\"\"\"\n",
       "\u043F\u0440\u0438\u0432\u0435\u0442", ""},
      {"s = \"\"\"a \\\n\u2C5E\u2FFF\u3001\u3057\uFB26\uFEFE\"\"\"\n",
       "a \u2C5E\u2FFF\u3001\u3057\uFB26\uFEFE", ""},
      {"\u043A\u043B\u044E\u0447 = 1\n", "", ".* at line 1 column 1"},
      {"k = \u00AB1\u00BB\n", "", ".* at line 1 column 5"},
      {"[/]\n", "", ".*bare key.* at line 1 column 2"},
      {"[\u00A7]\n", "", ".* at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = TomlDocument::parse(c.text);
    // An empty expected value marks a text that must be refused, with a message that matches the
    // error pattern.
    if (c.value.empty()) {
      ASSERT_FALSE(document);
      EXPECT_THAT(document.error(), ::testing::MatchesRegex(c.error));
      continue;
    }
    ASSERT_TRUE(document) << document.error();
    // The parsed value is read through this file's toml_table helper, so each build's TomlDocument
    // acceptance is checked against the same reading of `s`.
    EXPECT_EQ(toml_table(c.text)["s"].value_or(std::string()), c.value);
  }
}

// same_settings_apart_from_entry compares everything except the server entry, and same_entry
// compares only that entry. Order and key spelling do not matter, and nan equals nan here. An
// integer differs from a float, a key differs when it moves to another table, and an empty servers
// table counts as having no entry.
TEST(TomlDocument, ComparesSettingsApartFromTheEntry) {
  const std::string settings =
      "model = \"o3\"\nnan = nan\n[mcp_servers.github]\ncommand = \"gh\"\n";
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    bool same_settings;
    bool same_entry;
  };
  const Case cases[] = {
      {"other spelling and order", settings,
       "mcp_servers.github.command = \"gh\"\nnan = nan\nmodel = 'o3'\n", true, true},
      {"entry added", settings, settings + "[mcp_servers.sylvantic-office]\ncommand = \"x\"\n",
       true, false},
      {"same entry in other spellings", "[mcp_servers.sylvantic-office]\nargs = [\"mcp\"]\n",
       "mcp_servers = { \"sylvantic-office\" = { args = [ 'mcp' ] } }\n", true, true},
      {"entry differs", "[mcp_servers.sylvantic-office]\nargs = [\"mcp\"]\n",
       "[mcp_servers.sylvantic-office]\nargs = [\"mcp\", \"-v\"]\n", true, false},
      {"a servers table left empty counts as absent", "[mcp_servers]\n",
       "[mcp_servers.sylvantic-office]\n", true, false},
      {"value changed", settings,
       "model = \"o4\"\nnan = nan\n[mcp_servers.github]\ncommand = \"gh\"\n", false, true},
      {"type changed", "n = 1\n", "n = 1.0\n", false, true},
      {"key moved into another table", "[a]\nx = 1\n", "x = 1\n[a]\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = TomlDocument::parse(c.first);
    auto second = TomlDocument::parse(c.second);
    ASSERT_TRUE(first && second);
    // Both directions are checked, so an asymmetric comparison would fail.
    EXPECT_EQ(first->same_settings_apart_from_entry(*second), c.same_settings);
    EXPECT_EQ(second->same_settings_apart_from_entry(*first), c.same_settings);
    EXPECT_EQ(first->same_entry(*second), c.same_entry);
  }
}

// A missing file, an empty one or one holding only white space, multi-byte white space included,
// all read as an empty object. With a repeated key the last value wins, comments are refused, and
// a top-level array is refused with its own message.
TEST_F(TempDir, ReadJsonTellsMissingEmptyAndBrokenFilesApart) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::expected<nlohmann::json, std::string> expected;
  };
  const fs::path file = dir / "mcp.json";
  const std::string shown = file.string();
  const Case cases[] = {
      {"missing", std::nullopt, nlohmann::json::object()},
      {"empty", "", nlohmann::json::object()},
      {"white space", " \n\t\xC2\xA0\xE3\x80\x80\r\n", nlohmann::json::object()},
      {"object", "{\"a\": {\"b\": [1, 2.5]}}", nlohmann::json{{"a", {{"b", {1, 2.5}}}}}},
      {"repeated key", "{\"a\": 1, \"a\": 2}", nlohmann::json{{"a", 2}}},
      {"comment", "{\n  // note\n  \"a\": 1\n}",
       std::unexpected(shown + " is not valid JSON: key must be a string at line 2 column 3")},
      {"trailing comma", "{\"a\": 1,}", std::unexpected(shown + " is not valid JSON: ")},
      {"array", "[1]", std::unexpected(shown + " does not contain a JSON object")},
      {"not UTF-8", "{\"a\": \"\xFF\"}",
       std::unexpected("could not read " + shown + ": stream did not contain valid UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content) put(file, *c.content);
    auto root = read_json(file);
    ASSERT_EQ(root.has_value(), c.expected.has_value()) << (root ? root->dump() : root.error());
    if (root) {
      EXPECT_EQ(*root, *c.expected);
    } else {
      // Only the start of the message is fixed, because the parser may add details after it, as in
      // the trailing-comma case.
      EXPECT_TRUE(root.error().starts_with(c.expected.error())) << root.error();
    }
  }
}

TEST_F(TempDir, ReadJsonRefusesFilesItCannotRead) {
  // Only a path that names nothing reads as an empty configuration; a file that is there but
  // cannot be read must never be taken for an empty one, or a later write would replace it.
  fs::create_directories(dir / "dir.json");
  // A link that names itself, so opening it fails with too many levels of links rather than as
  // missing.
  fs::create_symlink("loop.json", dir / "loop.json");
  EXPECT_EQ(read_json(dir / "dir.json").error(),
            "could not read " + (dir / "dir.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_json(dir / "loop.json").error(),
            "could not read " + (dir / "loop.json").string() +
                ": Too many levels of symbolic links (os error 40)");
  // A FIFO that nobody writes to is refused at once rather than waited on.
  test_support::UnwrittenFifo fifo(dir / "fifo.json");
  EXPECT_EQ(test_support::error_of(read_json(fifo.path())),
            "could not read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(presence(dir / "absent.json"), Presence::missing);
  put(dir / "file", "x");
  // A path that runs through a regular file also counts as missing.
  EXPECT_EQ(presence(dir / "file" / "under.json"), Presence::missing);
}

// Keys come out sorted, with two-space indentation and empty containers as [] and {}. 1e3 is
// rendered as 1000.0, so it stays a float, and the largest unsigned 64-bit value is kept exactly.
// Only quote, backslash and control characters below 0x20 are escaped. DEL, "/" and non-ASCII text
// are written as they are.
TEST(RenderJson, WritesSortedTwoSpaceJsonWithAFinalLineFeed) {
  auto root = json_text::parse_text(
      R"({"z": {"b": 1, "a": [true, null, {}]}, "e": [], "n": 1e3, "big": 18446744073709551615, "neg": -5, "s": "q\"\\\u0001\u007f/é"})");
  ASSERT_TRUE(root);
  EXPECT_EQ(*render_json(*root),
            "{\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"e\": [],\n"
            "  \"n\": 1000.0,\n"
            "  \"neg\": -5,\n"
            "  \"s\": \"q\\\"\\\\\\u0001\x7f/\xC3\xA9\",\n"
            "  \"z\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

TEST(SideFiles, AreNamedAfterTheConfigurationFile) {
  struct Case {
    fs::path path;
    fs::path backup;
    fs::path temporary;
  };
  const Case cases[] = {
      {"/h/.cursor/mcp.json", "/h/.cursor/mcp.json.sylvantic-backup",
       "/h/.cursor/mcp.sylvantic-4711-3.tmp"},
      {"/h/.codex/config.toml", "/h/.codex/config.toml.sylvantic-backup",
       "/h/.codex/config.sylvantic-4711-3.tmp"},
      {"/h/settings", "/h/settings.config.sylvantic-backup", "/h/settings.sylvantic-4711-3.tmp"},
      {"/h/.hidden", "/h/.hidden.config.sylvantic-backup", "/h/.hidden.sylvantic-4711-3.tmp"},
      {"/h/a.b.c", "/h/a.b.c.sylvantic-backup", "/h/a.b.sylvantic-4711-3.tmp"},
      {"/h/x.\xFF", "/h/x.config.sylvantic-backup", "/h/x.sylvantic-4711-3.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backup_path(c.path), c.backup);
    EXPECT_EQ(temporary_path(c.path, 4711, 3), c.temporary);
  }
}

// Keeps the permission, setuid, setgid and sticky bits. A failed stat is reported but still yields
// a mode from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The missing directories a/b are created. The first write leaves no backup, and each later write
// moves the previous content into the backup.
TEST_F(TempDir, WriteConfigCreatesDirectoriesAndKeepsTheLastContentAsBackup) {
  const fs::path file = dir / "a" / "b" / "mcp.json";
  ASSERT_TRUE(write_config(file, "one\n"));
  EXPECT_EQ(slurp(file), "one\n");
  EXPECT_FALSE(fs::exists(backup_path(file)));

  ASSERT_TRUE(write_config(file, "two\n"));
  EXPECT_EQ(slurp(file), "two\n");
  EXPECT_EQ(slurp(backup_path(file)), "one\n");
  ASSERT_TRUE(write_config(file, "three\n"));
  EXPECT_EQ(slurp(backup_path(file)), "two\n");
  // Nothing else is left in the directory: no temporary file survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

// Both the new file and the backup take the mode of the file being replaced, and a mode changed
// between writes is followed.
TEST_F(TempDir, WriteConfigKeepsThePermissionsOfTheReplacedFile) {
  const fs::path file = dir / "config.toml";
  put(file, "secret = \"x\"\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(write_config(file, "secret = \"y\"\n"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(backup_path(file)), 0600u);

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(write_config(file, "secret = \"z\"\n"));
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(mode_of(backup_path(file)), 0640u);
}

// Writing through a link replaces the link's target and keeps the link. The backup sits next to
// the target, not next to the link.
TEST_F(TempDir, WriteConfigWritesThroughASymbolicLink) {
  const fs::path target = dir / "dotfiles" / "mcp.json";
  const fs::path link = dir / "home" / "mcp.json";
  put(target, "old\n");
  fs::create_directories(link.parent_path());
  fs::create_symlink("../dotfiles/mcp.json", link);
  ASSERT_TRUE(write_config(link, "new\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(slurp(backup_path(target)), "old\n");

  // A link whose file does not exist yet creates that file.
  fs::create_symlink(dir / "later" / "config.toml", dir / "home" / "config.toml");
  ASSERT_TRUE(write_config(dir / "home" / "config.toml", "x = 1\n"));
  EXPECT_TRUE(fs::is_symlink(dir / "home" / "config.toml"));
  EXPECT_EQ(slurp(dir / "later" / "config.toml"), "x = 1\n");
}

TEST_F(TempDir, WriteConfigFailsWithoutTouchingAnything) {
  // The root and the empty path have no parent directory, and the empty path leaves an empty name
  // before the message.
  EXPECT_EQ(write_config("/", "x").error(), "/ has no containing directory");
  EXPECT_EQ(write_config("", "x").error(), " has no containing directory");

  put(dir / "file", "not a directory");
  // The error names the first directory that could not be created, dir/file/sub, with the system's
  // Not a directory error.
  EXPECT_EQ(
      write_config(dir / "file" / "sub" / "mcp.json", "x").error(),
      "could not create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
}

TEST_F(TempDir, WriteConfigPassesOverLeftOverTemporaryFiles) {
  // A write that crashed between staging and renaming leaves its temporary file behind, and a
  // later process may get the same process id. Neither may block a write, and what stands at a
  // temporary name is neither followed nor overwritten.
  const fs::path file = dir / "config.toml";
  const fs::path planted = dir / "elsewhere";
  put(file, "original = 1\n");
  put(planted, "planted\n");
  const std::string pid = std::to_string(::getpid());
  // Blocks the name without a serial and serials 0 to 19 for this process. Each is a link to
  // `planted`, so following a link would overwrite that file.
  std::set<fs::path> left_over = {file.parent_path() / ("config.sylvantic-" + pid + ".tmp")};
  for (int serial = 0; serial < 20; ++serial)
    left_over.insert(dir / ("config.sylvantic-" + pid + "-" + std::to_string(serial) + ".tmp"));
  for (const fs::path& path : left_over) fs::create_symlink(planted, path);

  for (const std::string content : {"first = 1\n", "second = 2\n", "third = 3\n"}) {
    auto written = write_config(file, content);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(slurp(file), content);
  }
  // After three writes the backup holds the second content, so backups rotated normally despite
  // the blocked names.
  EXPECT_EQ(slurp(backup_path(file)), "second = 2\n");
  EXPECT_EQ(slurp(planted), "planted\n");
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path());
  left_over.insert({file, backup_path(file), planted});
  // The directory holds exactly what was there before plus the file and its backup: the write left
  // no temporaries and removed none of the planted links.
  EXPECT_EQ(found, left_over);
}

TEST_F(TempDir, WriteConfigKilledAnywhereLeavesWholeFilesAndNoDebrisForLong) {
  const fs::path file = dir / "config.toml";
  // Sizes differ, so that no torn mixture of the two can pass for either.
  const std::string first(256 * 1024, 'a');
  const std::string second(384 * 1024, 'b');
  ASSERT_TRUE(write_config(file, first));
  ASSERT_TRUE(write_config(file, second));
  const auto whole = [&](const fs::path& path) {
    const std::string now = slurp(path);
    return now == first || now == second;
  };
  // Runs the writer for 300 rounds with a 3 ms interval, and after each round checks the file and
  // its backup with the second callback.
  test_support::kill_repeatedly(
      300, std::chrono::microseconds(3000),
      [&] {
        // Writes forever, alternating the two contents and ignoring results, so a kill can land at
        // any step of a write.
        for (unsigned i = 0;; ++i) (void)write_config(file, i % 2 ? first : second);
      },
      [&](int round) {
        EXPECT_TRUE(whole(file)) << "round " << round << ": the file is torn";
        EXPECT_TRUE(whole(backup_path(file))) << "round " << round << ": the backup is torn";
      });

  // Kills that landed between a temporary file's creation and its rename left that file; how
  // many do depends on timing, so one of a process that is gone is made here too.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  put(dir / ("config.sylvantic-" + std::to_string(gone) + "-7.tmp"), "x");
  // Files of a process that still runs (this one) and of another file stay.
  const std::string running = "config.sylvantic-" + std::to_string(::getpid()) + "-999999.tmp";
  const std::string other = "mcp.sylvantic-" + std::to_string(gone) + "-1.tmp";
  put(dir / running, "x");
  put(dir / other, "x");

  // This write must clear the gone process's temporary file and any left by killed rounds. It must
  // keep the running process's file and the one that belongs to mcp.json.
  ASSERT_TRUE(write_config(file, "last = 1\n"));
  EXPECT_EQ(slurp(file), "last = 1\n");
  EXPECT_TRUE(whole(backup_path(file)));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"config.toml", "config.toml.sylvantic-backup", running, other}));
}

}  // namespace
}  // namespace ai_connect
