/*
 * Tests the font reader against crafted byte files, hand-built name tables, installed system fonts
 * and collections built from them, comparing each reported face's names, weight, italic flag and
 * outline kind with what is expected. Bytes reach the reader through an in-memory descriptor, so
 * read_faces uses the same positioned reads it uses on real files. The collection tests pack
 * single fonts into one collection, then cut a face back out and check it table by table against
 * the single file and against fc-query's view of it. A last test keeps the committed seed corpus
 * byte-equal to the generator's output.
 */
#include "services/sfnt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/fd.h"
#include "services/sfnt_fixtures.h"

namespace sfnt {
// Failure messages show the face's fields rather than its bytes.
void PrintTo(const FaceNames& face, std::ostream* out) {
  *out << "{" << face.family << " | " << face.style << " | " << face.full_name << " | "
       << face.postscript_name << " | " << face.weight << (face.italic ? " italic" : " upright")
       << " | " << outline_text(face.outlines) << " | aliases:";
  // Aliases are printed in brackets so an empty alias, or one with spaces, stays visible in a
  // failure message.
  for (const auto& alias : face.family_aliases) *out << " [" << alias << "]";
  *out << "}";
}
}  // namespace sfnt

namespace {

namespace fs = std::filesystem;
using sfnt::FaceNames;
using sfnt::OutlineKind;
using sfnt_fixtures::Bytes;
using sfnt_fixtures::read_bytes;

// The real-font and collection tests read their faces from this directory.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// The bytes as an open anonymous file, so the reader's positioned reads see a real descriptor.
fd::UniqueFd memory_file(const Bytes& bytes) {
  // MFD_CLOEXEC keeps the descriptor out of child processes.
  fd::UniqueFd file(::memfd_create("font", MFD_CLOEXEC));
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot return from a function that returns a
  // value; a failed create or write is reported and the test carries on with whatever descriptor
  // it got.
  EXPECT_TRUE(file);
  EXPECT_TRUE(fd::write_all(file.get(), std::span<const std::uint8_t>(bytes)));
  return file;
}

// The memory file closes when this returns, after read_faces has taken everything it needs from
// it.
std::vector<sfnt::Face> faces_of(const Bytes& bytes) {
  const fd::UniqueFd file = memory_file(bytes);
  return sfnt::read_faces(file.get());
}

// The whole file is loaded into memory first, so real fonts take the same path as crafted bytes.
std::vector<sfnt::Face> faces_of(const fs::path& path) {
  return faces_of(read_bytes(path));
}

// Big-endian 32-bit value at a byte offset; the collection tests use it on table records, whose
// offset sits at record + 8 and length at record + 12.
std::uint32_t be32_at(const Bytes& bytes, std::size_t at) {
  return sfnt_fixtures::get32(bytes, at);
}

// What `fc-query` says of a font file: "family|style|postscript name".
std::string fc_query(const Bytes& font) {
  // The font goes to the test temp directory under a fixed name and is removed once fc-query has
  // run on it.
  const fs::path path = fs::path(testing::TempDir()) / "extracted-face.ttf";
  sfnt_fixtures::write_file(path, font);
  // stderr is merged into the output, so any fc-query error text ends up in the compared string
  // and fails the match.
  const std::string command =
      "fc-query -f '%{family}|%{style}|%{postscriptname}' '" + path.string() + "' 2>&1";
  std::string out;
  // If popen fails the result stays empty, which no expected string matches.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // fgets reads at most 511 characters per call; the loop appends until the output ends, so
    // longer output is kept whole.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  fs::remove(path);
  return out;
}

// Parameters follow the order the tests read best (family, style, full, PostScript), while the
// braced initialiser follows FaceNames' member order, which puts aliases second and style fifth.
FaceNames face(std::string family, std::string style, std::string full, std::string postscript,
               std::uint16_t weight = 400, bool italic = false,
               OutlineKind outlines = OutlineKind::Unknown, std::vector<std::string> aliases = {}) {
  return {std::move(family),
          std::move(aliases),
          std::move(full),
          std::move(postscript),
          std::move(style),
          weight,
          italic,
          outlines};
}

// Every weight case shares these names and differs only in weight, italic flag and outline kind.
FaceNames weights(std::uint16_t weight, bool italic, OutlineKind outlines = OutlineKind::Unknown) {
  return face("Weights", "Regular", "Weights Regular", "Weights-Regular", weight, italic, outlines);
}

TEST(SfntCrafted, EachFileGivesItsFacesOrNone) {
  struct Case {
    // Pairs of collection index and expected names, in the order read_faces returns them; an empty
    // list means the file must yield no faces at all.
    std::vector<std::pair<std::size_t, FaceNames>> faces;
  };
  const std::map<std::string, Case> expected = {
      {"short.bin", {}},
      {"bad-version.ttf", {}},
      {"faces-0.ttc", {}},
      {"tables-0.ttf", {}},
      {"tables-513.ttf", {}},
      {"no-name.ttf", {}},
      {"mac-non-ascii-family.ttf", {}},
      {"offsets-past-end.ttf", {}},
      {"table-lengths-beyond-file.ttc", {}},
      {"faces-1000-name-past-end.ttc", {}},
      {"name-priority.ttf",
       {{{0, face("Second", "Regular", "Second Regular", "Second-Regular", 400, false,
                  OutlineKind::Unknown, {"First", "Famille", "Unicode", "Roman"})}}}},
      {"defaults.ttf", {{{0, face("Plain", "Regular", "Plain Regular", "Plain-Regular")}}}},
      {"serif-two.ttf",
       {{{0, face("Serif Two", "Bold Italic", "Serif Two Bold Italic", "SerifTwo-BoldItalic")}}}},
      {"cjk-family.ttf",
       {{{0, face("\u5b8b\u4f53", "Regular", "\u5b8b\u4f53 Regular", "Regular")}}}},
      {"lone-surrogate.ttf",
       {{{0, face("Typographic", "Regular", "Typographic Regular", "Typographic-Regular")}}}},
      {"name-truncated.ttf", {{{0, face("Cut", "Regular", "Cut Regular", "Cut-Regular")}}}},
      {"weight-0-bold.ttf", {{{0, weights(700, false)}}}},
      {"weight-1001.ttf", {{{0, weights(400, false)}}}},
      {"os2-63.ttf", {{{0, weights(300, false)}}}},
      {"head-italic.ttf", {{{0, weights(500, true)}}}},
      {"os2-italic.ttf", {{{0, weights(600, true)}}}},
      {"cff-and-glyf.otf", {{{0, weights(400, false, OutlineKind::Cff)}}}},
      {"first-face-past-end.ttc",
       {{{1, face("Second", "Regular", "Second Regular", "Second-Regular", 400, false,
                  OutlineKind::TrueType)}}}},
  };
  // Every crafted file except faces-1000.ttc needs an entry in the map, so a file added to the
  // corpus without an expectation fails at the ASSERT_NE below instead of passing unchecked.
  for (const auto& file : sfnt_fixtures::crafted_corpus()) {
    SCOPED_TRACE(file.name);
    const auto faces = faces_of(file.bytes);
    if (file.name == "faces-1000.ttc") {
      // Only the first 128 of the declared faces are read, each keeping its position.
      ASSERT_EQ(faces.size(), sfnt::kMaxCollectionFaces);
      // Each kept face's index equals its position, so no face was skipped or reordered within the
      // kept range.
      for (std::size_t k = 0; k < faces.size(); ++k) EXPECT_EQ(faces[k].index, k);
      // The last kept face is checked by name to show face 127 was actually parsed, not merely
      // counted.
      EXPECT_EQ(faces[127].names.postscript_name, "Plain-Regular");
      continue;
    }
    const auto found = expected.find(file.name);
    ASSERT_NE(found, expected.end()) << "no expectation for this crafted file";
    ASSERT_EQ(faces.size(), found->second.faces.size());
    for (std::size_t k = 0; k < faces.size(); ++k) {
      // The index is the face's position in the collection, not in the result: in
      // first-face-past-end.ttc face 0 is dropped and the only face returned keeps index 1.
      EXPECT_EQ(faces[k].index, found->second.faces[k].first);
      EXPECT_EQ(faces[k].names, found->second.faces[k].second);
    }
  }
}

TEST(SfntNameTable, PriorityAndDecodingRules) {
  using sfnt_fixtures::mac;
  using sfnt_fixtures::Name;
  using sfnt_fixtures::utf16be;
  using sfnt_fixtures::win;
  // family is the expected best name for name ID 1, or empty when every record is skipped.
  struct Case {
    const char* what;
    std::vector<Name> names;
    std::optional<std::string> family;
  };
  // Records are written as platform, encoding, language, name ID, bytes. The first cases walk down
  // the preference order: Windows en-US, other Windows languages, the Unicode platform, Mac
  // English, then other Mac languages, with the later of two equal records winning. The rest are
  // records that must be dropped.
  const Case cases[] = {
      {"en-US over French", {win(1, u"US"), win(1, u"FR", 0x040C)}, "US"},
      {"French over Unicode platform",
       {win(1, u"FR", 0x040C), {0, 3, 0, 1, utf16be(u"Uni")}},
       "FR"},
      {"Unicode platform over Mac English", {{0, 4, 0, 1, utf16be(u"Uni")}, mac(1, "Mac")}, "Uni"},
      {"Mac English over Mac other language", {mac(1, "En"), mac(1, "Fr", 1)}, "En"},
      {"later of two equals", {win(1, u"One"), win(1, u"Two")}, "Two"},
      {"Mac non-Roman encoding skipped", {{1, 1, 0, 1, sfnt_fixtures::text_bytes("X")}}, {}},
      {"other platform skipped", {{2, 0, 0, 1, utf16be(u"Iso")}}, {}},
      {"odd UTF-16 length skipped", {{3, 1, 0x0409, 1, {0, 'A', 0}}}, {}},
      {"only white space and controls skipped", {win(1, u"\u3000\u0001\t")}, {}},
      {"surrogate pair kept", {win(1, u"\U0001F600")}, "\U0001F600"},
      {"unpaired low surrogate skipped", {win(1, u"A\xDC00")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // name_table builds a complete table from the records, and best(1) picks the preferred family
    // name among those that survive decoding.
    const auto table = sfnt::NameTable::decode(sfnt_fixtures::name_table(c.names));
    EXPECT_EQ(table.best(1), c.family);
  }
  // Five bytes, short even of the six-byte header, yield no records rather than an error.
  EXPECT_TRUE(sfnt::NameTable::decode(Bytes{0, 0, 0, 1, 0}).records().empty());
  EXPECT_TRUE(
      sfnt::NameTable::decode(sfnt_fixtures::name_table({win(1, u"A")}, 0)).records().empty());
}

TEST(SfntNameTable, AliasesAreTheOtherFamilyNamesOnceEach) {
  using sfnt_fixtures::win;
  // Family names are name IDs 1 and 16; ID 4 is a full name, so "Not A Family" never becomes an
  // alias. The queried family and its case variants are left out, and the French "Serif Display"
  // adds nothing new.
  const auto table = sfnt::NameTable::decode(sfnt_fixtures::name_table(
      {win(1, u"Serif"), win(16, u"Serif Display"), win(4, u"Not A Family"), win(1, u"SERIF"),
       win(16, u"serif display"), win(16, u"École"), win(1, u"école"), win(16, u"ÉCOLE"),
       win(1, u"Serif Display", 0x040C), win(16, u"Sans")}));
  // ASCII letters match without case, every other character exactly: "École" and "école" are
  // two names, and "ÉCOLE" is the first of them again.
  EXPECT_EQ(table.aliases("serif"),
            (std::vector<std::string>{"Serif Display", "École", "école", "Sans"}));
  // Querying another family leaves that one out instead and brings "Serif" back; the order is that
  // of first appearance in the table.
  EXPECT_EQ(table.aliases("Sans"),
            (std::vector<std::string>{"Serif", "Serif Display", "École", "école"}));

  // The crowded fixture checks the alias cap: exactly kCrowdedAliases come back, and a sample of
  // positions must match the fixture's own sequence.
  const auto crowded = sfnt::NameTable::decode(sfnt_fixtures::crowded_name_table());
  const auto aliases = crowded.aliases("crowded");
  ASSERT_EQ(aliases.size(), sfnt_fixtures::kCrowdedAliases);
  for (const std::size_t a : {std::size_t{0}, std::size_t{1}, std::size_t{7}, aliases.size() - 1})
    EXPECT_EQ(aliases[a], sfnt_fixtures::crowded_alias(a)) << a;
}

TEST(SfntNameTable, RecordsSharingAStringDecodeNoMoreThanTheTableBounds) {
  // A thousand records all pointing at one string of 60,000 bytes: decoded one by one they
  // would make 60 MB of text out of a table of 72 KB.
  const std::uint32_t records = 1000;
  // String storage starts after the 6-byte header and 12 bytes per record: 6 + 12 × 1000 = 12,006.
  const std::uint32_t strings = 6 + 12 * records;
  Bytes table;
  sfnt_fixtures::put16(table, 0);
  sfnt_fixtures::put16(table, records);
  sfnt_fixtures::put16(table, strings);
  const std::u16string family = u"Shared";
  for (std::uint32_t k = 0; k < records; ++k) {
    // Record 0 holds the real family, 12 bytes for six UTF-16 units; every other record claims
    // 60,000 bytes.
    const auto length = k == 0 ? static_cast<std::uint32_t>(2 * family.size()) : 60000;
    // Fields per record: platform 3, encoding 1, language 0x0409, name ID 1 for the first and 4
    // for the rest, length, and offset 0 for all.
    for (const std::uint32_t field : {3u, 1u, 0x0409u, k == 0 ? 1u : 4u, length, 0u})
      sfnt_fixtures::put16(table, field);
  }
  const auto family_bytes = sfnt_fixtures::utf16be(family);
  table.insert(table.end(), family_bytes.begin(), family_bytes.end());
  // The string area is filled out to 60,000 bytes with code units from 0x4E00 up, each taking
  // three bytes in UTF-8, so every shared record would decode to tens of kilobytes.
  for (std::uint32_t c = 0; table.size() < strings + 60000; ++c)
    sfnt_fixtures::put16(table, 0x4E00 | (c & 0xFF));

  const auto decoded = sfnt::NameTable::decode(table);
  std::size_t text = 0;
  for (const auto& record : decoded.records()) text += record.text.size();
  // The bound is on the bytes read as text; their UTF-8 is at most half as long again.
  EXPECT_LE(text, 3 * (sfnt::kNameTextPerTableByte * table.size() + sfnt::kNameTextSlack) / 2);
  // The bound cuts decoding short yet keeps more than one record, and the first record still wins
  // as the family.
  EXPECT_GT(decoded.records().size(), 1u);
  EXPECT_EQ(decoded.best(1), "Shared");
}

TEST(SfntNames, SyntheticPostScriptName) {
  // Spaces and non-ASCII characters are dropped and family and style are joined by "-". When one
  // part leaves nothing, the other stands alone without a hyphen, as in "Caf9" and "Regular", and
  // two empty parts give an empty name.
  EXPECT_EQ(sfnt::synthetic_postscript_name("Serif Two", "Bold Italic"), "SerifTwo-BoldItalic");
  EXPECT_EQ(sfnt::synthetic_postscript_name("\u5b8b\u4f53", "Regular"), "Regular");
  EXPECT_EQ(sfnt::synthetic_postscript_name("Caf\u00e9 9", "\u00e9"), "Caf9");
  EXPECT_EQ(sfnt::synthetic_postscript_name("", ""), "");
}

TEST(SfntRead, ReadAtIsExactAndBounded) {
  const Bytes bytes(100, 7);
  const fd::UniqueFd descriptor = memory_file(bytes);
  const auto file = sfnt::font_file(descriptor.get());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 100u);
  // Ten bytes ending exactly at the end are readable; one byte further and the whole read fails
  // instead of coming back short.
  EXPECT_EQ(sfnt::read_at(*file, 90, 10), Bytes(10, 7));
  EXPECT_EQ(sfnt::read_at(*file, 91, 10), std::nullopt);
  // Zero-length reads and reads longer than kMaxRead are refused.
  EXPECT_EQ(sfnt::read_at(*file, 0, 0), std::nullopt);
  EXPECT_EQ(sfnt::read_at(*file, 0, sfnt::kMaxRead + 1), std::nullopt);
  // An offset at the top of the 64-bit range must fail rather than come out in range once the
  // length is added to it.
  EXPECT_EQ(sfnt::read_at(*file, ~std::uint64_t{0}, 4), std::nullopt);
  // font_file refuses an invalid descriptor.
  EXPECT_FALSE(sfnt::font_file(-1));
  // A file that shrank after its length was taken: the read itself notices the missing bytes.
  const sfnt::FontFile stale{descriptor.get(), 200};
  EXPECT_EQ(sfnt::read_at(stale, 95, 10), std::nullopt);
  // Both a read straddling the real end and one wholly past it fail, even though the recorded size
  // of 200 allows them.
  EXPECT_EQ(sfnt::read_at(stale, 150, 10), std::nullopt);
}

TEST(SfntRead, TableLookupStopsAtCountAndCutRecords) {
  Bytes records;
  // Two 16-byte records, each holding a tag, checksum 0, offset 100 and length 20.
  for (const char* tag : {"OS/2", "name"}) {
    records.insert(records.end(), tag, tag + 4);
    sfnt_fixtures::put32(records, 0);
    sfnt_fixtures::put32(records, 100);
    sfnt_fixtures::put32(records, 20);
  }
  const auto name = sfnt::table(records, 2, "name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->offset, 100u);
  EXPECT_EQ(name->length, 20u);
  // With a count of 1 only the OS/2 record is searched.
  EXPECT_FALSE(sfnt::table(records, 1, "name"));
  // Cut to 24 bytes, the second record is incomplete, so it is not matched even with a count of 2.
  EXPECT_FALSE(sfnt::table(std::span(records).first(24), 2, "name"));
  EXPECT_FALSE(sfnt::table(records, 2, "head"));
}

// The fonts Debian ships: a TrueType family and a CFF-outlined OpenType face.
TEST(SfntReal, DebianFontsReadAsFontconfigSeesThem) {
  struct Case {
    fs::path path;
    FaceNames names;
  };
  const Case cases[] = {
      {kDejaVu / "DejaVuSans.ttf",
       face("DejaVu Sans", "Book", "DejaVu Sans", "DejaVuSans", 400, false, OutlineKind::TrueType)},
      {kDejaVu / "DejaVuSans-Bold.ttf", face("DejaVu Sans", "Bold", "DejaVu Sans Bold",
                                             "DejaVuSans-Bold", 700, false, OutlineKind::TrueType)},
      {kDejaVu / "DejaVuSerif-Italic.ttf",
       face("DejaVu Serif", "Italic", "DejaVu Serif Italic", "DejaVuSerif-Italic", 400, true,
            OutlineKind::TrueType)},
      {"/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf",
       face("Nimbus Sans", "Regular", "NimbusSans-Regular", "NimbusSans-Regular", 400, false,
            OutlineKind::Cff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The fixture fonts are a precondition, so a missing one fails the case instead of skipping
    // it.
    ASSERT_TRUE(fs::exists(c.path)) << "scripts/setup installs the fixture fonts";
    const auto faces = faces_of(c.path);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].index, 0u);
    EXPECT_EQ(faces[0].names, c.names);
  }
}

TEST(SfntCollection, FacesOfABuiltCollectionMatchTheirSingleFiles) {
  const Bytes book = read_bytes(kDejaVu / "DejaVuSans.ttf");
  const Bytes bold = read_bytes(kDejaVu / "DejaVuSans-Bold.ttf");
  // Each face of the packed collection must read exactly as its standalone file does, at its own
  // position.
  const auto faces = faces_of(sfnt_fixtures::collection({book, bold}));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].index, 0u);
  EXPECT_EQ(faces[0].names, faces_of(book).at(0).names);
  EXPECT_EQ(faces[1].index, 1u);
  EXPECT_EQ(faces[1].names, faces_of(bold).at(0).names);
}

TEST(SfntCollection, ExtractedFaceIsAStandaloneFont) {
  const Bytes book = read_bytes(kDejaVu / "DejaVuSans.ttf");
  const Bytes bold = read_bytes(kDejaVu / "DejaVuSans-Bold.ttf");
  const Bytes ttc = sfnt_fixtures::collection({book, bold});
  const auto out = sfnt::extract_collection_face(ttc, 1);
  ASSERT_TRUE(out);

  // numTables is the big-endian 16-bit value in bytes 4 and 5 of the offset table.
  const std::size_t count = std::size_t{(*out)[4]} << 8 | (*out)[5];
  ASSERT_EQ(count, std::size_t{bold[4]} << 8 | bold[5]);
  // The 12-byte offset table, with version, table count and search fields, is copied unchanged
  // from the single file.
  EXPECT_TRUE(std::equal(out->begin(), out->begin() + 12, bold.begin()));
  EXPECT_EQ(out->size() % 4, 0u);
  // Table data starts right after the 16-byte records and follows them in record order, each table
  // padded to four bytes; a 54-byte table, for example, is followed by 2 bytes of padding.
  std::size_t expected_offset = 12 + 16 * count;
  std::size_t head_offset = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t record = 12 + 16 * k;
    const std::uint32_t offset = be32_at(*out, record + 8);
    const std::uint32_t length = be32_at(*out, record + 12);
    EXPECT_EQ(offset, expected_offset) << "tables follow one another in record order";
    EXPECT_EQ(offset % 4, 0u);
    // Tag, checksum and length come from the collection, and so do the bytes (head aside).
    EXPECT_TRUE(
        std::equal(out->begin() + record, out->begin() + record + 8, bold.begin() + record));
    EXPECT_EQ(length, be32_at(bold, record + 12));
    const std::uint32_t source = be32_at(bold, record + 8);
    // head is left out of the byte comparison because extraction rewrites its checksum adjustment.
    if (std::string(out->begin() + record, out->begin() + record + 4) == "head") {
      head_offset = offset;
    } else {
      EXPECT_TRUE(
          std::equal(out->begin() + offset, out->begin() + offset + length, bold.begin() + source));
    }
    expected_offset += (length + 3) / 4 * 4;
  }
  // Nothing may follow the last padded table.
  EXPECT_EQ(out->size(), expected_offset);
  ASSERT_NE(head_offset, 0u);
  // Every 32-bit word of the whole font must sum to the checksum constant, which only holds once
  // head's adjustment has been set.
  EXPECT_EQ(sfnt::word_sum(*out), sfnt::kChecksumMagic);
  EXPECT_EQ(fc_query(*out), "DejaVu Sans|Bold|DejaVuSans-Bold");
  EXPECT_EQ(faces_of(*out).at(0).names, faces_of(bold).at(0).names);
}

TEST(SfntCollection, ExtractionRefusesWhatTheCollectionDoesNotHold) {
  const Bytes two = sfnt_fixtures::collection(
      {sfnt_fixtures::named_font(u"A", u"A"), sfnt_fixtures::named_font(u"B", u"B")});
  EXPECT_TRUE(sfnt::extract_collection_face(two, 1));
  // A collection of two faces has no face 2.
  EXPECT_FALSE(sfnt::extract_collection_face(two, 2));
  const Bytes single = sfnt_fixtures::named_font(u"A", u"A");
  // A single font is not a collection, so even index 0 is refused.
  EXPECT_FALSE(sfnt::extract_collection_face(single, 0));
  // Eleven bytes fall short of the 12-byte collection header.
  EXPECT_FALSE(sfnt::extract_collection_face(Bytes(two.begin(), two.begin() + 11), 0));

  Bytes cut = two;
  cut.resize(cut.size() - 8);  // the last table of face 1 now runs past the end
  // Face 0's tables are still whole, so only face 1 is refused.
  EXPECT_TRUE(sfnt::extract_collection_face(cut, 0));
  EXPECT_FALSE(sfnt::extract_collection_face(cut, 1));

  for (const auto& file : sfnt_fixtures::crafted_corpus()) {
    SCOPED_TRACE(file.name);
    if (file.name == "faces-1000.ttc") {
      EXPECT_TRUE(sfnt::extract_collection_face(file.bytes, 127));
      EXPECT_FALSE(sfnt::extract_collection_face(file.bytes, 128));
    }
    if (file.name == "table-lengths-beyond-file.ttc") {
      // Every table lies inside the file, yet together they are 512 times its size.
      EXPECT_FALSE(sfnt::extract_collection_face(file.bytes, 0));
    }
    // Indices up to 129 run past the 128-face cap; whatever extracts must stay within the size
    // bound and carry a correct whole-font checksum.
    for (std::size_t index = 0; index < 130; ++index) {
      if (const auto out = sfnt::extract_collection_face(file.bytes, index)) {
        // Bound: the header, kMaxTables records, and table data of at most four times the input's
        // size.
        EXPECT_LE(out->size(), 12 + 16 * sfnt::kMaxTables + 4 * file.bytes.size());
        EXPECT_EQ(sfnt::word_sum(*out), sfnt::kChecksumMagic);
      }
    }
  }
}

TEST(SfntChecksum, HeadAdjustmentAndShortFonts) {
  Bytes font = sfnt_fixtures::named_font(u"A", u"A");
  font.push_back(0x12);  // a final incomplete word counts as 0x12000000
  // head's offset comes from its table record: the third record (index 2) starts at 12 + 16 × 2,
  // and its offset field is 8 bytes in.
  const std::size_t head = be32_at(font, 12 + 16 * 2 + 8);
  sfnt::correct_head_checksum(font, head);
  EXPECT_EQ(sfnt::word_sum(font), sfnt::kChecksumMagic);

  Bytes tiny(20, 1);
  const Bytes before = tiny;
  // A head offset too close to the end (9 in a 20-byte font), or far beyond it, leaves the bytes
  // untouched.
  sfnt::correct_head_checksum(tiny, 9);
  EXPECT_EQ(tiny, before);
  sfnt::correct_head_checksum(tiny, ~std::size_t{0});
  EXPECT_EQ(tiny, before);
  // The trailing 0xFF counts as 0xFF000000, and added to 1 it gives 0xFF000001.
  EXPECT_EQ(sfnt::word_sum(Bytes{0, 0, 0, 1, 0xFF}), 0xFF000001u);
}

// The committed seed corpus of the reader's fuzz target is the generator's output. Regenerate it
// with PENVORA_WRITE_SFNT_CORPUS=1 after changing the generator.
TEST(SfntCorpus, CommittedCorpusMatchesTheGenerator) {
  const fs::path dir = fs::path(PENVORA_SOURCE_DIR) / "fuzz/corpus/sfnt";
  const auto files = sfnt_fixtures::crafted_corpus();
  // With the variable set, the corpus is rewritten before the comparison, so that run passes and
  // the new files can be committed.
  if (std::getenv("PENVORA_WRITE_SFNT_CORPUS")) {
    for (const auto& file : files) sfnt_fixtures::write_file(dir / file.name, file.bytes);
  }
  // Inputs a fuzzer found are kept beside the generated ones under names of their own.
  std::size_t committed = 0;
  // Only regular files not named found-… are counted, and their number must equal the generator's,
  // so a generated file the generator no longer makes fails the test.
  for (const auto& entry : fs::directory_iterator(dir))
    committed += entry.is_regular_file() && !entry.path().filename().string().starts_with("found-");
  EXPECT_EQ(committed, files.size());
  for (const auto& file : files) {
    EXPECT_EQ(read_bytes(dir / file.name), file.bytes) << file.name;
  }
}

}  // namespace
