#pragma once
// The font file reader: just enough of an installed TrueType or OpenType file, or of every face of
// a collection, to list its faces (names, weight, italic flag, kind of outlines), and the cutting
// of one face out of a collection into a standalone font file.
//
// Nothing here reports an error text: data that does not fit gives an empty list, an absent face
// or an absent result. Every offset, length and count taken from a file is checked against the
// bytes actually present before it is used, so no input reads outside a buffer, loops without end
// or aborts the program. Listing reads through bounded positioned reads and never loads a whole
// file; extraction works on the whole file in memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sfnt {

// The largest single read while listing; a name table above it is not read.
inline constexpr std::size_t kMaxRead = 1048576;
// Faces of a collection beyond this position are neither listed nor extracted.
inline constexpr std::size_t kMaxCollectionFaces = 128;
// A face declaring more tables than this is not a font we read.
inline constexpr std::size_t kMaxTables = 512;
// The checkSumAdjustment rule: the big-endian word sum of a whole font is this value.
inline constexpr std::uint32_t kChecksumMagic = 0xB1B0AFBA;

enum class OutlineKind : std::uint8_t { TrueType = 0, Cff = 1, Unknown = 2 };

// "truetype", "cff" or "unknown".
[[nodiscard]] std::string_view outline_text(OutlineKind kind);

// What the reader answers for one face.
struct FaceNames {
  std::string family;
  std::vector<std::string> family_aliases;
  std::string full_name;
  std::string postscript_name;
  std::string style;
  std::uint16_t weight = 400;  // 1 to 1000
  bool italic = false;
  OutlineKind outlines = OutlineKind::Unknown;

  bool operator==(const FaceNames&) const = default;
};

// One readable face of a file and its position there: 0 for a single font, its position in the
// collection's list of face offsets otherwise.
struct Face {
  std::size_t index = 0;
  FaceNames names;
};

// The text a name table may decode: this many bytes for each byte of the table, and some more.
inline constexpr std::size_t kNameTextPerTableByte = 4;
inline constexpr std::size_t kNameTextSlack = 65536;

// The decoded records of one face's "name" table, in table order.
class NameTable {
 public:
  struct Record {
    std::uint16_t name_id = 0;
    std::uint8_t priority = 0;
    std::string text;  // UTF-8, without control characters, trimmed, never empty
  };

  // Decodes the records that carry usable text; a table that does not fit yields no record.
  [[nodiscard]] static NameTable decode(std::span<const std::uint8_t> table);

  [[nodiscard]] const std::vector<Record>& records() const { return records_; }
  // The text of the record with `name_id` of the highest priority, the last in the table among
  // equals; nothing when no record has that id.
  [[nodiscard]] std::optional<std::string> best(std::uint16_t name_id) const;
  // The other family names (ids 1 and 16) in order of first appearance, each once and never the
  // family itself, compared without regard to the case of ASCII letters.
  [[nodiscard]] std::vector<std::string> aliases(std::string_view family) const;

 private:
  std::vector<Record> records_;
};

// A table's place in the file, as its directory record gives it.
struct TableLocation {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// An open font file with the length it had when reading it began; every read of the file checks
// its bounds against that length rather than asking the system again.
struct FontFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// `fd` with its current length, or nothing when the file cannot be examined.
[[nodiscard]] std::optional<FontFile> font_file(int fd);

// Exactly `length` bytes of `file` from `offset`; nothing for a length of 0 or above kMaxRead, on
// a read error, or when the file ends first. The file's length is checked before anything is
// allocated, so a read that a file cannot satisfy costs nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_at(const FontFile& file,
                                                               std::uint64_t offset,
                                                               std::size_t length);

// The first record tagged `tag` among the first `count` records of the directory `records`;
// nothing when there is none or the record is cut off.
[[nodiscard]] std::optional<TableLocation> table(std::span<const std::uint8_t> records,
                                                 std::size_t count, std::string_view tag);

// The face whose offset table starts at `offset` of `file`, or nothing.
[[nodiscard]] std::optional<FaceNames> read_face(const FontFile& file, std::uint64_t offset);

// Every readable face of the open font file `fd`, in face order; possibly empty.
[[nodiscard]] std::vector<Face> read_faces(int fd);

// The family and style reduced to ASCII letters and digits, joined by "-" when both remain.
[[nodiscard]] std::string synthetic_postscript_name(std::string_view family,
                                                    std::string_view style);

// Face `index` of the collection `file` as a standalone font file, or nothing when the collection
// does not hold that face whole.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> extract_collection_face(
    std::span<const std::uint8_t> file, std::size_t index);

// Recomputes checkSumAdjustment of the "head" table at `head_offset` so that the whole font's
// word sum is kChecksumMagic; a font too short to hold the field is left alone.
void correct_head_checksum(std::vector<std::uint8_t>& font, std::size_t head_offset);

// The big-endian 32-bit word sum of `bytes` modulo 2^32, a final short word padded with zeros.
[[nodiscard]] std::uint32_t word_sum(std::span<const std::uint8_t> bytes);

}  // namespace sfnt
