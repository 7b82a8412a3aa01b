/*
 * Tests the private temporary resource files against a fixed environment whose TMPDIR points into
 * a per-test temporary directory, so the real temporary directory is never touched. The make
 * helper turns text into bytes for materialize_ai_resource. The tests check names, contents and
 * permissions, and the size and extension limits. They also check that release deletes only direct
 * children of the resource directory, and that creation and cleanup refuse links, plain files and
 * directories owned by another user.
 */
#include "host/resource_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

class ResourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_.set("TMPDIR", (base_ / "tmp").string());
    // The path resource_directory should yield for this TMPDIR, compared against the parent of
    // each created file.
    dir_ = base_ / "tmp" / "sylvantic-office-resources";
  }

  [[nodiscard]] std::expected<std::string, std::string> make(std::string_view content,
                                                             std::string_view ext) {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    return resource_files::materialize_ai_resource(vars_, bytes, ext);
  }

  test_support::TempDir temp_{"resource-files"};
  const fs::path& base_ = temp_.path();
  fs::path dir_;
  env::Fixed vars_;
};

TEST_F(ResourceFiles, MaterialisesPrivateFilesWithRandomNames) {
  // The temporary directory itself does not exist yet: it is created on the way.
  const auto first = make("same", "png");
  const auto second = make("same", "png");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The same content gives different paths, because each name comes from fresh random bytes.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), dir_);
  EXPECT_TRUE(
      std::regex_match(fs::path(*first).filename().string(), std::regex("[0-9a-f]{32}\\.png")));
  EXPECT_EQ(read_file(*first), "same");
  EXPECT_EQ(fs::status(*first).permissions(), fs::perms(0600));
  // The directory gets 0700 from its own creation step, unlike the ancestors created for it.
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms(0700));

  // Upper-case letters pass the extension check and keep their case, and empty content still makes
  // a file.
  const auto upper = make("", "PNG");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->ends_with(".PNG"));
  EXPECT_EQ(fs::file_size(*upper), 0u);
}

TEST(ResourceDirectory, FollowsTmpdirAndIgnoresAnEmptyValue) {
  // The trailing slash in TMPDIR does not produce a doubled separator.
  EXPECT_EQ(resource_files::resource_directory(env::Fixed{{"TMPDIR", "/var/tmp/"}}),
            "/var/tmp/sylvantic-office-resources");
  EXPECT_EQ(resource_files::resource_directory(env::Fixed{{"TMPDIR", ""}}),
            "/tmp/sylvantic-office-resources");
  EXPECT_EQ(resource_files::resource_directory(env::Fixed{}), "/tmp/sylvantic-office-resources");
}

TEST_F(ResourceFiles, LimitsOnSizeAndExtension) {
  struct Case {
    std::size_t size;
    std::string extension;
    std::optional<std::string> error;
  };
  // The size limit is inclusive: 52428800 bytes pass and one more byte fails. Extensions must be 1
  // to 10 ASCII letters or digits, so dots and dashes are refused.
  const Case cases[] = {
      {52428800, "bin", std::nullopt},
      {52428801, "bin", "temporary resource exceeds the 50 MiB Host limit"},
      {0, "tar.gz", "invalid resource extension"},
      {0, "", "invalid resource extension"},
      {0, "abcdefghijk", "invalid resource extension"},
      {0, "abcdefghij", std::nullopt},
      {0, "p-g", "invalid resource extension"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.size, 7);
    const auto result = resource_files::materialize_ai_resource(vars_, bytes, c.extension);
    if (c.error) {
      ASSERT_FALSE(result) << c.extension;
      EXPECT_EQ(result.error(), *c.error) << c.size << " " << c.extension;
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(fs::file_size(*result), c.size);
    }
  }
  // Refusals before the directory step leave nothing behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  // Two files remain: the full-size one and the one with the ten-letter extension.
  EXPECT_EQ(files, 2u);
}

TEST_F(ResourceFiles, ReleaseStaysInsideTheDirectory) {
  const auto made = make("x", "txt");
  ASSERT_TRUE(made);
  const std::string name = fs::path(*made).filename().string();
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "inner.txt") << "keep";
  fs::create_symlink(dir_, base_ / "link-to-dir");
  std::ofstream(base_ / "victim.txt") << "keep";

  const std::string outside = "temporary resource path is outside the controlled directory";
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  // Release compares the parent's path components with the resource directory's, not resolved
  // locations, so a link that resolves to the directory, or a ".." step, is refused. A
  // subdirectory does pass that check, but deleting it fails.
  const Case cases[] = {
      {(dir_ / "sub" / "inner.txt").string(), outside},
      {(base_ / "link-to-dir" / name).string(), outside},
      {(dir_ / ".." / "victim.txt").string(), outside},
      {(dir_ / "..").string(), outside},
      {(base_ / "victim.txt").string(), outside},
      {"/", outside},
      {(dir_ / "sub").string(),
       "could not release temporary resource: Is a directory (os error 21)"},
      // A doubled separator names the same components.
      {(base_ / "tmp").string() + "//sylvantic-office-resources//" + name, std::nullopt},
      {*made, std::nullopt},  // released twice: still fine
  };
  for (const auto& c : cases) {
    const auto result = resource_files::release_ai_resource(vars_, c.path);
    if (c.error) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(result) << c.path << ": " << result.error();
    }
  }
  // The doubled-separator case released the file, while the nested file and the outside file
  // survive.
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_EQ(read_file(dir_ / "sub" / "inner.txt"), "keep");
  EXPECT_EQ(read_file(base_ / "victim.txt"), "keep");
}

TEST_F(ResourceFiles, CleanupRemovesEverythingButFollowsNoLink) {
  const auto made = make("x", "txt");
  ASSERT_TRUE(made);
  fs::create_directories(dir_ / "nested" / "deeper");
  std::ofstream(dir_ / "nested" / "deeper" / "f") << "x";
  fs::create_directory(base_ / "keep");
  std::ofstream(base_ / "keep" / "precious") << "keep";
  // A link inside the tree points to a directory outside it; cleanup must remove the link without
  // entering it.
  fs::create_directory_symlink(base_ / "keep", dir_ / "nested" / "link");

  resource_files::cleanup(vars_);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(read_file(base_ / "keep" / "precious"), "keep");
  // A path from before the clean-up is simply gone.
  EXPECT_TRUE(resource_files::release_ai_resource(vars_, *made));
  resource_files::cleanup(vars_);  // nothing there: no complaint, nothing happens
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ResourceFiles, OnlyARealDirectoryOfThisUserIsUsed) {
  const std::string refused = "could not create temporary resource directory: ";
  fs::create_directories(base_ / "tmp");

  // A file where the directory is expected.
  std::ofstream(dir_) << "not a directory";
  EXPECT_EQ(make("x", "txt").error(), refused + "Not a directory (os error 20)");
  fs::remove(dir_);

  // A link to some other directory: nothing is written through it, and clean-up leaves it.
  fs::create_directory(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", dir_);
  // Opening without following links fails on the link, and that failure is reported as "not a
  // directory", giving the same message as the plain-file case.
  EXPECT_EQ(make("x", "txt").error(), refused + "Not a directory (os error 20)");
  resource_files::cleanup(vars_);
  EXPECT_TRUE(fs::is_symlink(dir_));
  // Cleanup leaves the link in place, and nothing was written into its target.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  fs::remove(dir_);

  // A directory that another user owns (only root can arrange that).
  if (::geteuid() == 0) {
    fs::create_directory(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    // The ownership check refuses the foreign directory, and cleanup then leaves it standing.
    EXPECT_EQ(make("x", "txt").error(), refused + "Operation not permitted (os error 1)");
    resource_files::cleanup(vars_);
    EXPECT_TRUE(fs::is_directory(dir_));
  }
}

}  // namespace
