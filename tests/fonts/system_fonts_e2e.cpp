// `list_system_fonts` and `read_system_font` called from the page of the running program: the
// catalogue holds the machine's fonts and those in the home directory, and a face comes back as
// an ArrayBuffer, cut out of its collection where it lives in one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "services/sfnt.h"
#include "services/sfnt_fixtures.h"
#include "support/page_driver.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using sfnt_fixtures::Bytes;
using sfnt_fixtures::write_file;
using test_support::PageDriver;

// The script that reads face `id` and gives whether it arrived as an ArrayBuffer, and its bytes.
std::string read_script(const std::string& id) {
  return "penvora.invoke('read_system_font', {id: " + id +
         "}).then((b) => [b instanceof ArrayBuffer, Array.from(new Uint8Array(b))])";
}

TEST(SystemFontsE2E, PageListsAndReadsInstalledFaces) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr) << "run through tests/run_gui.sh";
  const Bytes single = sfnt_fixtures::named_font(u"Penvora Single", u"PenvoraSingle-Regular");
  const Bytes collection = sfnt_fixtures::collection(
      {sfnt_fixtures::named_font(u"Penvora Pair", u"PenvoraPair-Regular"),
       sfnt_fixtures::named_font(u"Penvora Pair", u"PenvoraPair-Bold", 700)});
  write_file(fs::path(home) / ".fonts" / "single.ttf", single);
  write_file(fs::path(home) / ".local/share/fonts/pair/pair.TTC", collection);
  // A collection whose faces share a name table of 65,535 records naming as many families.
  write_file(fs::path(home) / ".local/share/fonts/crowded.ttc",
             sfnt_fixtures::crowded_names_collection());

  test_support::run_program({}, [&](PageDriver& page) {
    ASSERT_TRUE(page.page_ready());
    const json listed = page.settle("penvora.invoke('list_system_fonts')");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    const json& faces = listed["ok"];
    ASSERT_TRUE(faces.is_array());
    std::map<std::string, json> by_postscript;
    for (std::size_t k = 0; k < faces.size(); ++k) {
      EXPECT_EQ(faces[k]["id"], k) << "ids run from 0 without gaps";
      by_postscript[faces[k]["postscriptName"]] = faces[k];
    }
    ASSERT_TRUE(by_postscript.contains("DejaVuSans")) << "the machine's fonts are listed";
    ASSERT_TRUE(by_postscript.contains("PenvoraSingle-Regular"));
    ASSERT_TRUE(by_postscript.contains("PenvoraPair-Bold"));
    ASSERT_TRUE(by_postscript.contains("Crowded-Regular"));
    EXPECT_EQ(by_postscript["Crowded-Regular"]["familyAliases"].size(),
              sfnt_fixtures::kCrowdedAliases);
    const json& bold = by_postscript["PenvoraPair-Bold"];
    EXPECT_EQ(bold, (json{{"id", bold["id"]},
                          {"family", "Penvora Pair"},
                          {"familyAliases", json::array()},
                          {"fullName", "Penvora Pair Regular"},
                          {"postscriptName", "PenvoraPair-Bold"},
                          {"style", "Regular"},
                          {"weight", 700},
                          {"italic", false},
                          {"outlines", "truetype"}}));
    // The record's keys reach the page in the order of its fields.
    EXPECT_EQ(page.settle("penvora.invoke('list_system_fonts').then((f) => Object.keys(f[0]))"),
              (json{{"ok",
                     {"id", "family", "familyAliases", "fullName", "postscriptName", "style",
                      "weight", "italic", "outlines"}}}));

    // A single font comes back unchanged, a face of a collection as a font of its own.
    EXPECT_EQ(page.settle(read_script(by_postscript["PenvoraSingle-Regular"]["id"].dump())),
              (json{{"ok", {true, single}}}));
    const auto face = sfnt::extract_collection_face(collection, 1);
    ASSERT_TRUE(face);
    EXPECT_EQ(page.settle(read_script(bold["id"].dump())), (json{{"ok", {true, *face}}}));

    EXPECT_EQ(page.settle(read_script("4294967295")),
              (json{{"error", "font 4294967295 is not in the installed font catalogue"}}));
    for (const char* bad : {"-1", "1.5", "4294967296", "'3'"}) {
      SCOPED_TRACE(bad);
      const json refused = page.settle(read_script(bad));
      ASSERT_TRUE(refused.contains("error")) << refused.dump();
      EXPECT_NE(refused["error"].get<std::string>().find("`id`"), std::string::npos)
          << refused.dump();
    }
  });
}

}  // namespace
