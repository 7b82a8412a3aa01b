#pragma once
// Builders of font files for the tests of the font reader and the catalogue, and the crafted
// files that the reader must survive. The committed seed corpus of the reader's fuzz target is
// written from `crafted_corpus`, and a unit test checks that the two still agree.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace sfnt_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

inline void set32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
}

inline std::uint32_t get32(const Bytes& in, std::size_t at) {
  return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 |
         std::uint32_t{in[at + 2]} << 8 | in[at + 3];
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`, creating the directories above it.
inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes utf16be(std::u16string_view text) {
  Bytes out;
  for (const char16_t unit : text) put16(out, unit);
  return out;
}

inline constexpr std::uint32_t kTrueType = 0x00010000;
inline constexpr std::uint32_t kOtto = 0x4F54544F;  // "OTTO"

struct Table {
  std::string tag;  // four characters
  Bytes data;
};

// A single font: offset table, directory in the given order, then each table padded to 4 bytes.
// Directory checksums are left 0: the reader never looks at them.
inline Bytes font(const std::vector<Table>& tables, std::uint32_t version = kTrueType) {
  Bytes out;
  put32(out, version);
  put16(out, static_cast<std::uint32_t>(tables.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t offset = 12 + 16 * tables.size();
  for (const Table& table : tables) {
    out.insert(out.end(), table.tag.begin(), table.tag.end());
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(offset));
    put32(out, static_cast<std::uint32_t>(table.data.size()));
    offset += (table.data.size() + 3) / 4 * 4;
  }
  for (const Table& table : tables) {
    out.insert(out.end(), table.data.begin(), table.data.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

struct Name {
  std::uint16_t platform = 3;
  std::uint16_t encoding = 1;
  std::uint16_t language = 0x0409;
  std::uint16_t id = 1;
  Bytes text;
};

// A Windows record (en-US unless told otherwise).
inline Name win(std::uint16_t id, std::u16string_view text, std::uint16_t language = 0x0409) {
  return {3, 1, language, id, utf16be(text)};
}
// A Macintosh Roman record (English unless told otherwise).
inline Name mac(std::uint16_t id, std::string_view text, std::uint16_t language = 0) {
  return {1, 0, language, id, text_bytes(text)};
}

// A format 0 "name" table; `count` overrides the record count written in its header.
inline Bytes name_table(const std::vector<Name>& names, int count = -1) {
  Bytes out;
  put16(out, 0);
  put16(out,
        count >= 0 ? static_cast<std::uint32_t>(count) : static_cast<std::uint32_t>(names.size()));
  put16(out, static_cast<std::uint32_t>(6 + 12 * names.size()));
  Bytes strings;
  for (const Name& name : names) {
    put16(out, name.platform);
    put16(out, name.encoding);
    put16(out, name.language);
    put16(out, name.id);
    put16(out, static_cast<std::uint32_t>(name.text.size()));
    put16(out, static_cast<std::uint32_t>(strings.size()));
    strings.insert(strings.end(), name.text.begin(), name.text.end());
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

// An "OS/2" table of `length` bytes with usWeightClass and fsSelection where they fit.
inline Bytes os2(std::uint16_t weight, std::uint16_t fs_selection, std::size_t length = 78) {
  Bytes out(std::max<std::size_t>(length, 64), 0);
  out[4] = static_cast<std::uint8_t>(weight >> 8);
  out[5] = static_cast<std::uint8_t>(weight);
  out[62] = static_cast<std::uint8_t>(fs_selection >> 8);
  out[63] = static_cast<std::uint8_t>(fs_selection);
  out.resize(length);
  return out;
}

// A 54-byte "head" table with macStyle (bit 0 bold, bit 1 italic).
inline Bytes head(std::uint16_t mac_style) {
  Bytes out(54, 0);
  set32(out, 12, 0x5F0F3CF5);  // magicNumber
  out[44] = static_cast<std::uint8_t>(mac_style >> 8);
  out[45] = static_cast<std::uint8_t>(mac_style);
  return out;
}

// A small font with a family name and the usual tables around it.
inline Bytes named_font(std::u16string_view family, std::u16string_view postscript,
                        std::uint16_t weight = 400) {
  return font({{"OS/2", os2(weight, 0)},
               {"glyf", Bytes(4, 0)},
               {"head", head(0)},
               {"name", name_table({win(1, family), win(2, u"Regular"), win(6, postscript)})}});
}

// A collection of whole single fonts: each font is copied unchanged (4-byte aligned) and its
// directory's table offsets are moved by where it landed.
inline Bytes collection(const std::vector<Bytes>& fonts) {
  Bytes out = text_bytes("ttcf");
  put32(out, 0x00010000);
  put32(out, static_cast<std::uint32_t>(fonts.size()));
  const std::size_t table_start = out.size();
  out.resize(table_start + 4 * fonts.size(), 0);
  for (std::size_t k = 0; k < fonts.size(); ++k) {
    const Bytes& single = fonts[k];
    const std::size_t base = out.size();
    set32(out, table_start + 4 * k, static_cast<std::uint32_t>(base));
    out.insert(out.end(), single.begin(), single.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
    const std::size_t count = std::size_t{single[4]} << 8 | single[5];
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t at = base + 12 + 16 * t + 8;
      set32(out, at, get32(out, at) + static_cast<std::uint32_t>(base));
    }
  }
  return out;
}

// A collection that declares `faces` faces whose offsets all name the one copy of `single`
// behind them.
inline Bytes repeated_face_collection(const Bytes& single, std::uint32_t faces) {
  Bytes out = text_bytes("ttcf");
  put32(out, 0x00010000);
  put32(out, faces);
  const auto base = static_cast<std::uint32_t>(out.size() + 4 * std::size_t{faces});
  for (std::uint32_t k = 0; k < faces; ++k) put32(out, base);
  out.insert(out.end(), single.begin(), single.end());
  const std::size_t count = std::size_t{single[4]} << 8 | single[5];
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t at = base + 12 + 16 * t + 8;
    set32(out, at, get32(out, at) + base);
  }
  return out;
}

// A "name" table of the largest record count, 65,535, in which nearly every record names a
// different typographic family. A string can only start in the first 128 KiB of a table (two
// 16-bit offsets), which the records themselves fill, so the texts are windows of one to four
// characters into a run of distinct CJK ideographs (which have no case) written over the first
// records: those records read as an unknown platform and are skipped. The family and the
// PostScript name come first in that run.
inline constexpr std::size_t kCrowdedRecords = 65535;
inline constexpr std::size_t kCrowdedPoolRecords = 2732;
inline constexpr std::size_t kCrowdedAliases = kCrowdedRecords - kCrowdedPoolRecords - 2;
inline constexpr std::u16string_view kCrowdedFamily = u"Crowded";
inline constexpr std::u16string_view kCrowdedPostscript = u"Crowded-Regular";

inline Bytes crowded_name_table() {
  const std::size_t pool_bytes = 12 * kCrowdedPoolRecords;
  Bytes pool = utf16be(kCrowdedFamily);
  const Bytes postscript = utf16be(kCrowdedPostscript);
  pool.insert(pool.end(), postscript.begin(), postscript.end());
  const std::size_t ideographs = pool.size();
  for (std::uint32_t c = 0x4E00; pool.size() < pool_bytes; ++c) put16(pool, c);

  Bytes out;
  put16(out, 0);
  put16(out, kCrowdedRecords);
  put16(out, 6);  // the strings start where the records do
  out.insert(out.end(), pool.begin(), pool.end());
  const auto record = [&](std::uint16_t id, std::size_t offset, std::size_t length) {
    for (const std::uint32_t field : {3u, 1u, 0x0409u, std::uint32_t{id}}) put16(out, field);
    put16(out, static_cast<std::uint32_t>(length));
    put16(out, static_cast<std::uint32_t>(offset));
  };
  record(1, 0, 2 * kCrowdedFamily.size());
  record(6, 2 * kCrowdedFamily.size(), postscript.size());
  for (std::size_t a = 0; a < kCrowdedAliases; ++a) {
    record(16, ideographs + 2 * (a / 4), 2 * (a % 4 + 1));
  }
  return out;
}

// The text of alias `a` of `crowded_name_table`, as UTF-8.
inline std::string crowded_alias(std::size_t a) {
  std::string out;
  for (std::size_t k = a / 4; k <= a / 4 + a % 4; ++k) {
    utf8::append(out, static_cast<char32_t>(0x4E00 + k));
  }
  return out;
}

// A collection of four faces that all share one font with a crowded name table: every face
// costs a whole decoding of that table.
inline Bytes crowded_names_collection() {
  return repeated_face_collection(font({{"OS/2", os2(400, 0)},
                                        {"glyf", Bytes(4, 0)},
                                        {"head", head(0)},
                                        {"name", crowded_name_table()}}),
                                  4);
}

struct CorpusFile {
  std::string name;
  Bytes bytes;
};

// The crafted files: each one a way a font file can be broken or unusual.
inline std::vector<CorpusFile> crafted_corpus() {
  std::vector<CorpusFile> files;
  const Bytes plain = named_font(u"Plain", u"Plain-Regular");

  files.push_back({"short.bin", Bytes(plain.begin(), plain.begin() + 11)});
  Bytes bad_version = plain;
  set32(bad_version, 0, 0x774F4646);  // "wOFF"
  files.push_back({"bad-version.ttf", bad_version});

  // A collection declaring 1000 faces, every offset naming the same face.
  files.push_back({"faces-1000.ttc", repeated_face_collection(plain, 1000)});
  // The same, but the face's name table claims a whole megabyte of a file of a few kilobytes.
  Bytes claims = repeated_face_collection(plain, 1000);
  set32(claims, 4012 + 12 + 16 * 3 + 12, 1048576);
  files.push_back({"faces-1000-name-past-end.ttc", claims});
  Bytes none = collection({plain});
  set32(none, 8, 0);
  files.push_back({"faces-0.ttc", none});

  files.push_back({"tables-0.ttf", font({})});
  std::vector<Table> crowd = {{"name", name_table({win(1, u"Crowd")})}};
  for (int k = 1; k < 513; ++k) crowd.push_back({"zz" + std::to_string(k % 100), Bytes(4, 0)});
  files.push_back({"tables-513.ttf", font(crowd)});
  files.push_back({"no-name.ttf", font({{"OS/2", os2(400, 0)}, {"head", head(0)}})});
  files.push_back({"mac-non-ascii-family.ttf",
                   font({{"name", name_table({mac(1, "Caf\xE9"), mac(2, "Regular")})}})});
  files.push_back(
      {"name-priority.ttf", font({{"name", name_table({win(1, u"First"),
                                                       win(1, u"Second"),
                                                       win(1, u"Famille", 0x040C),
                                                       {0, 3, 0, 1, utf16be(u"Unicode")},
                                                       mac(1, "Roman"),
                                                       win(16, u"SECOND"),
                                                       win(16, u"famille")})}})});
  files.push_back({"defaults.ttf", font({{"name", name_table({win(1, u" \u0007Plain\u0085 ")})}})});
  files.push_back(
      {"serif-two.ttf", font({{"name", name_table({win(1, u"Serif Two"), win(2, u"Bold Italic"),
                                                   win(6, u"S\u00e9rifTwo-BI")})}})});
  files.push_back({"cjk-family.ttf", font({{"name", name_table({win(1, u"\u5b8b\u4f53")})}})});
  files.push_back({"lone-surrogate.ttf",
                   font({{"name", name_table({win(1, u"Bad\xD800"), win(16, u"Typographic")})}})});
  files.push_back({"name-truncated.ttf", font({{"name", name_table({win(1, u"Cut")}, 50)}})});
  const Bytes weight_name = name_table({win(1, u"Weights")});
  files.push_back(
      {"weight-0-bold.ttf", font({{"OS/2", os2(0, 0)}, {"head", head(1)}, {"name", weight_name}})});
  files.push_back({"weight-1001.ttf",
                   font({{"OS/2", os2(1001, 0)}, {"head", head(0)}, {"name", weight_name}})});
  files.push_back(
      {"os2-63.ttf", font({{"OS/2", os2(300, 1, 63)}, {"head", head(0)}, {"name", weight_name}})});
  files.push_back(
      {"head-italic.ttf", font({{"OS/2", os2(500, 0)}, {"head", head(2)}, {"name", weight_name}})});
  files.push_back(
      {"os2-italic.ttf", font({{"OS/2", os2(600, 1)}, {"head", head(0)}, {"name", weight_name}})});
  files.push_back(
      {"cff-and-glyf.otf",
       font({{"CFF ", Bytes(4, 0)}, {"glyf", Bytes(4, 0)}, {"name", weight_name}}, kOtto)});

  // The name table's offset lies past the end of the file.
  Bytes past = plain;
  set32(past, 12 + 16 * 3 + 8, static_cast<std::uint32_t>(past.size()) + 64);
  files.push_back({"offsets-past-end.ttf", past});
  // A collection whose first face lies past the end: the second keeps its position 1.
  Bytes first_gone = collection({plain, named_font(u"Second", u"Second-Regular")});
  set32(first_gone, 12, static_cast<std::uint32_t>(first_gone.size()) + 4);
  files.push_back({"first-face-past-end.ttc", first_gone});

  // A face of 512 records, each naming the whole collection as its table: every table lies
  // inside the file, but a copy of the face would be 512 times its size.
  Bytes blowup = collection({plain});
  Bytes directory;
  put32(directory, kTrueType);
  put16(directory, 512);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, 0);
  for (int k = 0; k < 512; ++k) {
    directory.insert(directory.end(), {'t', static_cast<std::uint8_t>('0' + k / 100), 'x', 'x'});
    put32(directory, 0);
    put32(directory, 0);
    put32(directory, 0);  // length: the whole file, set below
  }
  const std::size_t directory_at = blowup.size();
  blowup.insert(blowup.end(), directory.begin(), directory.end());
  set32(blowup, 12, static_cast<std::uint32_t>(directory_at));
  for (int k = 0; k < 512; ++k) {
    set32(blowup, directory_at + 12 + 16 * k + 12, static_cast<std::uint32_t>(blowup.size()));
  }
  files.push_back({"table-lengths-beyond-file.ttc", blowup});
  return files;
}

}  // namespace sfnt_fixtures
