#include "services/system_fonts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "services/sfnt_fixtures.h"
#include "support/expected.h"
#include "support/fifo.h"

namespace {

namespace fs = std::filesystem;
using sfnt_fixtures::Bytes;
using sfnt_fixtures::named_font;
using sfnt_fixtures::read_bytes;
using sfnt_fixtures::write_file;
using system_fonts::Catalog;

class FontTree : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    top_ = fs::path(testing::TempDir()) / (std::string("fonts-") + info->name());
    fs::remove_all(top_);
    fs::create_directories(top_);
  }
  void TearDown() override { fs::remove_all(top_); }

  // A tree with one case of each scan rule: a root that is a link, a missing root, an
  // upper-case extension, a web font, a link to a font, depths 6 and 7, the same face twice, a
  // hidden face and a collection whose first face is unreadable.
  std::vector<std::string> make_tree() {
    const fs::path r1 = top_ / "r1";
    write_file(r1 / "Font.TTF", named_font(u"Alpha", u"Alpha-Regular"));
    write_file(r1 / "font.woff", named_font(u"Web", u"Web-Regular"));
    write_file(top_ / "outside" / "linked.ttf", named_font(u"Linked", u"Linked-Regular"));
    fs::create_symlink(top_ / "outside" / "linked.ttf", r1 / "link.ttf");
    write_file(r1 / "1/2/3/4/5/6/six.ttf", named_font(u"Six", u"Six-Regular"));
    write_file(r1 / "1/2/3/4/5/6/7/seven.ttf", named_font(u"Seven", u"Seven-Regular"));
    write_file(r1 / "b" / "dup.ttf", named_font(u"Dup", u"Dup-Regular", 700));
    write_file(r1 / "a" / "dup.ttf", named_font(u"Dup", u"Dup-Regular", 400));
    write_file(r1 / "hidden.ttf", named_font(u".Hidden", u"Hidden-Regular"));
    Bytes collection = sfnt_fixtures::collection(
        {named_font(u"Broken", u"Broken-Regular"), named_font(u"Beta", u"Beta-Regular")});
    sfnt_fixtures::set32(collection, 12, static_cast<std::uint32_t>(collection.size()));
    write_file(r1 / "coll.ttc", collection);
    write_file(top_ / "real2" / "gamma.otf", named_font(u"Gamma", u"Gamma-Regular"));
    fs::create_symlink(top_ / "real2", top_ / "r2");
    return {r1.string(), (top_ / "missing").string(), (top_ / "r2").string()};
  }

  fs::path top_;
};

TEST_F(FontTree, ScanFollowsTheRulesOfRootsDepthNamesAndDuplicates) {
  const auto entries = system_fonts::build_catalog(make_tree());
  struct Row {
    std::string family;
    fs::path path;
    std::size_t index;
  };
  const std::vector<Row> expected = {
      {"Six", top_ / "r1/1/2/3/4/5/6/six.ttf", 0}, {"Alpha", top_ / "r1/Font.TTF", 0},
      {"Dup", top_ / "r1/a/dup.ttf", 0},           {"Beta", top_ / "r1/coll.ttc", 1},
      {"Gamma", top_ / "r2/gamma.otf", 0},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    SCOPED_TRACE(expected[k].family);
    EXPECT_EQ(entries[k].face.id, k);
    EXPECT_EQ(entries[k].face.family, expected[k].family);
    EXPECT_EQ(entries[k].path, expected[k].path.string());
    EXPECT_EQ(entries[k].index, expected[k].index);
  }
  EXPECT_EQ(entries[2].face.weight, 400) << "the copy whose path sorts first is kept";
}

TEST_F(FontTree, FileLimitStopsTheScan) {
  for (std::size_t k = 0; k < system_fonts::kMaxFiles + 10; ++k) {
    std::ofstream(top_ / ("f" + std::to_string(k) + ".ttf"));
  }
  std::vector<std::string> files;
  system_fonts::collect_font_files(top_.string(), 0, files);
  EXPECT_EQ(files.size(), system_fonts::kMaxFiles);
  system_fonts::collect_font_files(top_.string(), 0, files);
  EXPECT_EQ(files.size(), system_fonts::kMaxFiles);
}

TEST(SystemFontPaths, SortedComponentWiseAndDeduplicated) {
  std::vector<std::string> paths = {"/a.b", "/a/c", "/a//b", "/a/b", "/A/z", "/a/b/"};
  system_fonts::sort_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/A/z", "/a//b", "/a/c", "/a.b"}));
}

TEST(SystemFontPaths, RootsFromTheHomeDirectory) {
  const std::vector<std::string> system = {"/usr/share/fonts", "/usr/local/share/fonts"};
  auto with_home = system;
  with_home.insert(with_home.end(), {"/h/.local/share/fonts", "/h/.fonts"});
  auto with_profile = system;
  with_profile.insert(with_profile.end(), {"/p/.local/share/fonts", "/p/.fonts"});
  EXPECT_EQ(system_fonts::font_roots(env::Fixed{{"HOME", "/h"}, {"USERPROFILE", "/p"}}), with_home);
  EXPECT_EQ(system_fonts::font_roots(env::Fixed{{"USERPROFILE", "/p"}}), with_profile);
  EXPECT_EQ(system_fonts::font_roots(env::Fixed{}), system);
}

TEST_F(FontTree, CatalogListsOnceAndReadsFacesByID) {
  const auto roots = make_tree();
  int scans = 0;
  Catalog catalog([&] {
    ++scans;
    return roots;
  });
  EXPECT_EQ(catalog.read(0).error(), "font 0 is not in the installed font catalogue");

  const auto listed = catalog.list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  // A font installed after the first listing is not noticed: the catalogue is kept.
  write_file(top_ / "r1" / "later.ttf", named_font(u"Later", u"Later-Regular"));
  EXPECT_EQ(catalog.list(), listed);
  EXPECT_EQ(scans, 1);

  // A single font answers its file unchanged; a face of a collection answers that face alone.
  EXPECT_EQ(catalog.read(1), read_bytes(top_ / "r1/Font.TTF"));
  const auto beta = catalog.read(3);
  ASSERT_TRUE(beta) << beta.error();
  EXPECT_EQ(*beta, sfnt::extract_collection_face(read_bytes(top_ / "r1/coll.ttc"), 1));
  EXPECT_EQ(sfnt::word_sum(*beta), sfnt::kChecksumMagic);

  EXPECT_EQ(catalog.read(5).error(), "font 5 is not in the installed font catalogue");
  fs::remove(top_ / "r2/gamma.otf");
  EXPECT_EQ(catalog.read(4).error(), "could not read " + (top_ / "r2/gamma.otf").string() +
                                         ": No such file or directory (os error 2)");
  {
    // A FIFO put in a font's place is refused, not read as an empty font.
    test_support::UnwrittenFifo fifo(top_ / "r2/gamma.otf");
    EXPECT_EQ(test_support::error_of(catalog.read(4)),
              "could not read " + fifo.string() + ": not a regular file");
  }
  // The collection lost its second face's tables.
  fs::resize_file(top_ / "r1/coll.ttc", 40);
  EXPECT_EQ(catalog.read(3).error(),
            "could not take face 1 out of " + (top_ / "r1/coll.ttc").string());
}

TEST_F(FontTree, EmptyCatalogScansAgain) {
  const fs::path root = top_ / "root";
  int scans = 0;
  Catalog catalog([&] {
    ++scans;
    return std::vector<std::string>{root.string()};
  });
  EXPECT_EQ(catalog.list(), std::vector<system_fonts::SystemFontFace>{});
  write_file(root / "x.ttf", named_font(u"X", u"X-Regular"));
  const auto listed = catalog.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).family, "X");
  EXPECT_EQ(scans, 2);
}

// Crafted collections placed beside an ordinary font: one whose faces share a name table of
// 65,535 records that name as many different families, one whose 1000 declared faces each claim
// a megabyte-long name table in a file of a few kilobytes. Either once held the listing for
// seconds; the bound only tells a prompt listing from such a stall (the benchmark measures).
TEST_F(FontTree, CraftedCollectionsAreListedBesideTheOtherFaces) {
  const fs::path root = top_ / "root";
  write_file(root / "crowded.ttc", sfnt_fixtures::crowded_names_collection());
  for (const auto& file : sfnt_fixtures::crafted_corpus()) {
    if (file.name == "faces-1000-name-past-end.ttc") write_file(root / file.name, file.bytes);
  }
  write_file(root / "plain.ttf", named_font(u"Plain", u"Plain-Regular"));
  Catalog catalog([&] { return std::vector<std::string>{root.string()}; });

  // How long these take beside an ordinary font is measured in bench/system_fonts_bench.cpp: a
  // wall-clock bound here would fail on a busy machine, not on slow code.
  const auto listed = catalog.list();

  ASSERT_TRUE(listed) << listed.error();
  // The four faces of the crowded collection share one PostScript name, so the first stands for
  // them; the other collection has no readable face.
  ASSERT_EQ(listed->size(), 2u);
  const auto& crowded = listed->at(0);
  EXPECT_EQ(crowded.family, "Crowded");
  EXPECT_EQ(crowded.postscript_name, "Crowded-Regular");
  ASSERT_EQ(crowded.family_aliases.size(), sfnt_fixtures::kCrowdedAliases);
  EXPECT_EQ(crowded.family_aliases.front(), sfnt_fixtures::crowded_alias(0));
  EXPECT_EQ(crowded.family_aliases.back(),
            sfnt_fixtures::crowded_alias(sfnt_fixtures::kCrowdedAliases - 1));
  EXPECT_EQ(listed->at(1).postscript_name, "Plain-Regular");
}

TEST(SystemFontCatalog, ABuildThatFailedLeavesTheCatalogueUnavailable) {
  Catalog catalog([]() -> std::vector<std::string> { throw std::runtime_error("disk gone"); });
  EXPECT_THROW((void)catalog.list(), std::runtime_error);
  EXPECT_EQ(catalog.list().error(), system_fonts::kUnavailable);
  EXPECT_EQ(catalog.read(0).error(), system_fonts::kUnavailable);
}

TEST(SystemFontCatalog, FaceJsonKeepsTheFieldOrder) {
  const system_fonts::SystemFontFace face{
      7, "Fam", {"Alias"}, "Fam Bold", "Fam-Bold", "Bold", 700, true, sfnt::OutlineKind::Cff};
  EXPECT_EQ(system_fonts::to_json(std::vector{face}).dump(),
            R"([{"id":7,"family":"Fam","familyAliases":["Alias"],"fullName":"Fam Bold",)"
            R"("postscriptName":"Fam-Bold","style":"Bold","weight":700,"italic":true,)"
            R"("outlines":"cff"}])");
}

}  // namespace
