#include "services/sfnt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace sfnt {
namespace {

constexpr std::uint32_t kTrueTypeVersion = 0x00010000;
constexpr std::size_t kOffsetTableSize = 12;
constexpr std::size_t kRecordSize = 16;
// The parts of "OS/2" and "head" that the reader looks at.
constexpr std::size_t kOs2Read = 78;
constexpr std::size_t kHeadRead = 54;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

void put_be32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

bool has_tag(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char t, std::uint8_t b) { return static_cast<std::uint8_t>(t) == b; });
}

// True when the four bytes name one of the accepted sfnt versions ("ttcf" is not one).
bool is_sfnt_version(std::span<const std::uint8_t> header) {
  return be32(header, 0) == kTrueTypeVersion || has_tag(header, 0, "true") ||
         has_tag(header, 0, "typ1") || has_tag(header, 0, "OTTO");
}

bool is_collection(std::span<const std::uint8_t> header) {
  return header.size() >= 4 && has_tag(header, 0, "ttcf");
}

// True when `[offset, offset + length)` lies inside `size` bytes, without overflowing.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Unicode general category Cc: the C0 controls, DEL and the C1 controls.
bool is_control(char32_t scalar) {
  return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
}

// Big-endian UTF-16 as UTF-8 without control characters; nothing for a lone surrogate.
std::optional<std::string> decode_utf16be(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = be16(bytes, i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = be16(bytes, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (!is_control(unit)) utf8::append(out, unit);
  }
  return out;
}

// Macintosh Roman text when every byte is ASCII, without control characters; else nothing.
std::optional<std::string> decode_mac_roman_ascii(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    if (byte >= 0x80) return std::nullopt;
    if (!is_control(byte)) out.push_back(static_cast<char>(byte));
  }
  return out;
}

std::optional<std::string> decode_utf16be_record(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  return decode_utf16be(bytes);
}

using RecordDecoder = std::optional<std::string> (*)(std::span<const std::uint8_t>);

// The decoder for a record of this platform and encoding, or none for records whose text is not
// read at all.
RecordDecoder record_decoder(std::uint16_t platform, std::uint16_t encoding) {
  switch (platform) {
    case 0:
    case 3:
      return decode_utf16be_record;
    case 1:
      return encoding == 0 ? decode_mac_roman_ascii : nullptr;
    default:
      return nullptr;
  }
}

std::uint8_t priority(std::uint16_t platform, std::uint16_t language) {
  switch (platform) {
    case 3:
      return language == 0x0409 ? 100 : 70;
    case 0:
      return 60;
    default:
      return language == 0 ? 50 : 30;
  }
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_alphanumerics(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// The weight and italic flag from the "OS/2" data (possibly none or short) and head's macStyle.
void apply_style(const std::optional<std::vector<std::uint8_t>>& os2, std::uint16_t mac_style,
                 FaceNames& face) {
  const bool bold = (mac_style & 1) != 0;
  std::uint16_t weight = bold ? 700 : 400;
  if (os2 && os2->size() >= 6) {
    const std::uint16_t declared = be16(*os2, 4);
    if (declared >= 1 && declared <= 1000) weight = declared;
  }
  face.weight = weight;
  if ((mac_style & 2) != 0) {
    face.italic = true;
  } else if (!os2 || os2->size() < 64) {
    face.italic = false;
  } else {
    face.italic = (be16(*os2, 62) & 1) != 0;
  }
}

// The first min(length, limit) bytes of the table `tag`, or nothing when the face has no such
// table or it cannot be read.
std::optional<std::vector<std::uint8_t>> read_table_head(const FontFile& file,
                                                         std::span<const std::uint8_t> records,
                                                         std::size_t count, std::string_view tag,
                                                         std::size_t limit) {
  const auto location = table(records, count, tag);
  if (!location) return std::nullopt;
  return read_at(file, location->offset, std::min<std::size_t>(location->length, limit));
}

}  // namespace

std::string_view outline_text(OutlineKind kind) {
  switch (kind) {
    case OutlineKind::TrueType:
      return "truetype";
    case OutlineKind::Cff:
      return "cff";
    case OutlineKind::Unknown:
      break;
  }
  return "unknown";
}

NameTable NameTable::decode(std::span<const std::uint8_t> bytes) {
  NameTable out;
  if (bytes.size() < 6) return out;
  const std::size_t count = be16(bytes, 2);
  const std::size_t strings = be16(bytes, 4);
  // Records may all point at the same or overlapping strings, so 65,535 records of a table of a
  // megabyte could otherwise decode into gigabytes of text. Real tables store each string once,
  // so the bytes read as text are kept within a small multiple of the table's own size; records
  // past that are left out.
  std::size_t budget = kNameTextPerTableByte * bytes.size() + kNameTextSlack;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = 6 + 12 * k;
    if (!inside(at, 12, bytes.size())) break;
    const std::uint16_t platform = be16(bytes, at);
    const std::uint16_t encoding = be16(bytes, at + 2);
    const std::uint16_t language = be16(bytes, at + 4);
    const std::uint16_t name_id = be16(bytes, at + 6);
    const std::size_t length = be16(bytes, at + 8);
    const std::size_t start = strings + be16(bytes, at + 10);
    const RecordDecoder decode = record_decoder(platform, encoding);
    if (!inside(start, length, bytes.size()) || !decode) continue;
    if (length > budget) continue;
    budget -= length;
    auto text = decode(bytes.subspan(start, length));
    if (!text) continue;
    const std::string_view trimmed = unicode::trim(*text);
    if (trimmed.empty()) continue;
    out.records_.push_back({name_id, priority(platform, language), std::string(trimmed)});
  }
  return out;
}

std::optional<std::string> NameTable::best(std::uint16_t name_id) const {
  const Record* chosen = nullptr;
  for (const Record& record : records_) {
    // `>=`: among records of equal priority the later one wins.
    if (record.name_id == name_id && (!chosen || record.priority >= chosen->priority)) {
      chosen = &record;
    }
  }
  if (!chosen) return std::nullopt;
  return chosen->text;
}

std::vector<std::string> NameTable::aliases(std::string_view family) const {
  // A name table may hold 65,535 family records; comparing each with every alias kept would
  // make one crafted font cost seconds. The lower-cased text is the key that compares equal
  // exactly when two texts match without regard to the case of ASCII letters.
  std::unordered_set<std::string> taken = {ascii::lower(family)};
  taken.reserve(records_.size() + 1);
  std::vector<std::string> out;
  for (const Record& record : records_) {
    if (record.name_id != 1 && record.name_id != 16) continue;
    if (taken.insert(ascii::lower(record.text)).second) out.push_back(record.text);
  }
  return out;
}

std::optional<FontFile> font_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
  return FontFile{fd, static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::vector<std::uint8_t>> read_at(const FontFile& file, std::uint64_t offset,
                                                 std::size_t length) {
  if (length == 0 || length > kMaxRead) return std::nullopt;
  // The buffer is sized from the file's own data, so it is checked against the file's length
  // before it is allocated: a table that claims a megabyte of a file of a few bytes costs
  // nothing. The read below still checks that every byte arrived, as the file may shrink.
  if (!inside(offset, length, file.size)) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  const auto filled = fd::read_up_to(file.fd, out, offset);
  if (!filled || *filled != length) return std::nullopt;
  return out;
}

std::optional<TableLocation> table(std::span<const std::uint8_t> records, std::size_t count,
                                   std::string_view tag) {
  for (std::size_t k = 0; k < count && inside(kRecordSize * k, 4, records.size()); ++k) {
    const std::size_t at = kRecordSize * k;
    if (!has_tag(records, at, tag)) continue;
    if (!inside(at, kRecordSize, records.size())) return std::nullopt;
    return TableLocation{be32(records, at + 8), be32(records, at + 12)};
  }
  return std::nullopt;
}

namespace {

// The names a "name" table gives a face (family, aliases, full name, PostScript name and style),
// or nothing when the table cannot be read or names no family.
std::optional<FaceNames> table_names(const FontFile& file, TableLocation location) {
  const auto bytes = read_at(file, location.offset, location.length);
  if (!bytes) return std::nullopt;
  const NameTable names = NameTable::decode(*bytes);
  if (names.records().empty()) return std::nullopt;

  FaceNames face;
  auto family = names.best(1);
  if (!family) family = names.best(16);
  if (!family) return std::nullopt;
  face.family = std::move(*family);
  auto style = names.best(17);
  if (!style) style = names.best(2);
  face.style = style.value_or("Regular");
  face.full_name = names.best(4).value_or(face.family + " " + face.style);
  auto postscript = names.best(6);
  face.postscript_name = postscript && is_ascii(*postscript)
                             ? std::move(*postscript)
                             : synthetic_postscript_name(face.family, face.style);
  face.family_aliases = names.aliases(face.family);
  return face;
}

// The names of each "name" table already read from one file, by the table's place. Faces of a
// collection may all name one table, and a table of 65,535 records is then decoded once for the
// file rather than once for each of up to 128 faces.
using TableNamesCache = std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<FaceNames>>;

std::optional<FaceNames> read_face(const FontFile& file, std::uint64_t offset,
                                   TableNamesCache& cache) {
  const auto header = read_at(file, offset, kOffsetTableSize);
  if (!header || !is_sfnt_version(*header)) return std::nullopt;
  const std::size_t count = be16(*header, 4);
  if (count < 1 || count > kMaxTables) return std::nullopt;
  const auto records = read_at(file, offset + kOffsetTableSize, kRecordSize * count);
  if (!records) return std::nullopt;

  const auto name_location = table(*records, count, "name");
  if (!name_location) return std::nullopt;
  auto [cached, added] = cache.try_emplace({name_location->offset, name_location->length});
  if (added) cached->second = table_names(file, *name_location);
  if (!cached->second) return std::nullopt;
  FaceNames face = *cached->second;

  const auto os2 = read_table_head(file, *records, count, "OS/2", kOs2Read);
  const auto head = read_table_head(file, *records, count, "head", kHeadRead);
  const std::uint16_t mac_style = head && head->size() >= 46 ? be16(*head, 44) : 0;
  apply_style(os2, mac_style, face);

  if (table(*records, count, "CFF ")) {
    face.outlines = OutlineKind::Cff;
  } else if (table(*records, count, "glyf")) {
    face.outlines = OutlineKind::TrueType;
  } else {
    face.outlines = OutlineKind::Unknown;
  }
  return face;
}

}  // namespace

std::optional<FaceNames> read_face(const FontFile& file, std::uint64_t offset) {
  TableNamesCache cache;
  return read_face(file, offset, cache);
}

std::vector<Face> read_faces(int fd) {
  const auto file = font_file(fd);
  if (!file) return {};
  const auto header = read_at(*file, 0, kOffsetTableSize);
  if (!header) return {};
  std::vector<std::uint64_t> offsets;
  if (is_collection(*header)) {
    const std::size_t declared = be32(*header, 8);
    const std::size_t n = std::min(declared, kMaxCollectionFaces);
    if (n == 0) return {};
    const auto entries = read_at(*file, kOffsetTableSize, 4 * n);
    if (!entries) return {};
    for (std::size_t k = 0; k < n; ++k) offsets.push_back(be32(*entries, 4 * k));
  } else if (is_sfnt_version(*header)) {
    offsets.push_back(0);
  } else {
    return {};
  }
  std::vector<Face> faces;
  TableNamesCache cache;
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    if (auto face = read_face(*file, offsets[index], cache))
      faces.push_back({index, std::move(*face)});
  }
  return faces;
}

std::string synthetic_postscript_name(std::string_view family, std::string_view style) {
  const std::string reduced_family = ascii_alphanumerics(family);
  const std::string reduced_style = ascii_alphanumerics(style);
  if (reduced_family.empty()) return reduced_style;
  if (reduced_style.empty()) return reduced_family;
  return reduced_family + "-" + reduced_style;
}

std::optional<std::vector<std::uint8_t>> extract_collection_face(std::span<const std::uint8_t> file,
                                                                 std::size_t index) {
  if (file.size() < kOffsetTableSize || !is_collection(file)) return std::nullopt;
  if (index >= be32(file, 8) || index >= kMaxCollectionFaces) return std::nullopt;
  if (!inside(kOffsetTableSize + 4 * index, 4, file.size())) return std::nullopt;
  const std::size_t face = be32(file, kOffsetTableSize + 4 * index);
  if (!inside(face, kOffsetTableSize, file.size())) return std::nullopt;
  const std::size_t count = be16(file, face + 4);
  if (count < 1 || count > kMaxTables) return std::nullopt;
  if (!inside(face + kOffsetTableSize, kRecordSize * count, file.size())) return std::nullopt;

  // Each table may lie inside the file while the face still names the same bytes many times
  // over; a face whose tables add up to more than the whole file is not one a real collection
  // holds, and refusing it keeps the copy below within the size of its input.
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t record = face + kOffsetTableSize + kRecordSize * k;
    const std::uint32_t offset = be32(file, record + 8);
    const std::uint32_t length = be32(file, record + 12);
    if (!inside(offset, length, file.size())) return std::nullopt;
    total += length;
  }
  if (total > file.size()) return std::nullopt;

  std::vector<std::uint8_t> out(file.begin() + static_cast<std::ptrdiff_t>(face),
                                file.begin() + static_cast<std::ptrdiff_t>(face + 12));
  out.reserve(kOffsetTableSize + kRecordSize * count + total + 3 * count);
  out.resize(kOffsetTableSize + kRecordSize * count);
  std::optional<std::size_t> head;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t record = face + kOffsetTableSize + kRecordSize * k;
    const std::size_t target = kOffsetTableSize + kRecordSize * k;
    const std::uint32_t offset = be32(file, record + 8);
    const std::uint32_t length = be32(file, record + 12);
    const std::size_t placed = out.size();
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(record), 8,
                out.begin() + static_cast<std::ptrdiff_t>(target));
    put_be32(out, target + 8, static_cast<std::uint32_t>(placed));
    put_be32(out, target + 12, length);
    out.insert(out.end(), file.begin() + offset, file.begin() + offset + length);
    out.resize((out.size() + 3) / 4 * 4, 0);
    if (has_tag(file, record, "head")) head = placed;
  }
  if (head) correct_head_checksum(out, *head);
  return out;
}

void correct_head_checksum(std::vector<std::uint8_t>& font, std::size_t head_offset) {
  if (font.size() < 12 || head_offset > font.size() - 12) return;
  put_be32(font, head_offset + 8, 0);
  put_be32(font, head_offset + 8, kChecksumMagic - word_sum(font));
}

std::uint32_t word_sum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t at = 0;
  for (; at + 4 <= bytes.size(); at += 4) sum += be32(bytes, at);
  std::uint32_t last = 0;
  for (std::size_t shift = 24; at < bytes.size(); ++at, shift -= 8) {
    last |= std::uint32_t{bytes[at]} << shift;
  }
  return sum + last;
}

}  // namespace sfnt
