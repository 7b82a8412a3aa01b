#include "host/media_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "media-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    home_ = base_ / "home";
    tmp_ = base_ / "tmp";
    outside_ = base_ / "outside";
    for (const auto& d : {home_, tmp_, outside_}) fs::create_directory(d);
    vars_.set("HOME", home_.string()).set("TMPDIR", tmp_.string());
    roots_ = ". Allowed media roots: " + home_.string() + ", " + tmp_.string();
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path base_, home_, tmp_, outside_;
  env::Fixed vars_;
  std::string roots_;
};

TEST_F(MediaFiles, ReadsPicturesInsideTheRoots) {
  write(home_ / "photo.JPG", "jpeg bytes");
  write(tmp_ / "shot.png", "png bytes");
  fs::create_symlink(tmp_ / "shot.png", outside_ / "elsewhere.txt");
  fs::create_symlink(outside_ / "elsewhere.txt", home_ / "via-link");

  struct Case {
    fs::path path;
    std::string content;
  };
  const Case cases[] = {
      {home_ / "photo.JPG", "jpeg bytes"},
      {tmp_ / "shot.png", "png bytes"},
      // A link is judged by its target, whatever its own name and place.
      {home_ / "via-link", "png bytes"},
  };
  for (const auto& c : cases) {
    auto bytes = media_files::read_allowed_media(vars_, c.path);
    ASSERT_TRUE(bytes) << c.path << ": " << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content) << c.path;
  }
}

TEST_F(MediaFiles, RefusalsUseTheirTexts) {
  write(outside_ / "x.png", "secret");
  fs::create_symlink(outside_ / "x.png", home_ / "link.png");
  write(home_ / "notes.txt", "");
  write(home_ / "noext", "");
  write(home_ / ".png", "");
  fs::create_directory(home_ / "x.png");
  ASSERT_EQ(::mkfifo((tmp_ / "pipe.png").c_str(), 0600), 0);
  {
    std::ofstream big(home_ / "big.png", std::ios::binary);
    big.seekp(52428801 - 1);
    big.put('\0');
  }

  const std::string forbidden = "forbidden media path: " + (outside_ / "x.png").string() + roots_;
  const std::string unsupported(media_files::kUnsupportedType);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(home_ / ".." / "outside" / "x.png").string(), forbidden},
      {(tmp_ / ".." / "outside" / "x.png").string(), forbidden},
      {(home_ / "link.png").string(), forbidden},
      {(home_ / "notes.txt").string(), unsupported},
      {(home_ / "noext").string(), unsupported},
      {(home_ / ".png").string(), unsupported},
      {(home_ / "x.png").string(),
       "media path is not a regular file: " + (home_ / "x.png").string()},
      {(tmp_ / "pipe.png").string(),
       "media path is not a regular file: " + (tmp_ / "pipe.png").string()},
      {(home_ / "big.png").string(), "media file is 52428801 bytes; maximum is 52428800"},
      {(home_ / "gone.png").string(), "could not resolve media path " +
                                          (home_ / "gone.png").string() +
                                          ": No such file or directory (os error 2)" + roots_},
  };
  for (const auto& c : cases) {
    const auto result = media_files::read_allowed_media(vars_, c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
}

TEST_F(MediaFiles, ExactlyTheLimitIsRead) {
  {
    std::ofstream file(home_ / "limit.gif", std::ios::binary);
    file.seekp(52428800 - 1);
    file.put('z');
  }
  const auto bytes = media_files::read_allowed_media(vars_, (home_ / "limit.gif").string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 52428800u);
  EXPECT_EQ(bytes->back(), 'z');
}

TEST_F(MediaFiles, RootsFollowTheEnvironment) {
  fs::create_symlink(home_, base_ / "home-link");
  struct Case {
    const char* what;
    env::Fixed vars;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"home then temporary", vars_, {home_.string(), tmp_.string()}},
      {"missing home is left out, no fall-back",
       env::Fixed{{"HOME", (base_ / "nope").string()},
                  {"USERPROFILE", home_.string()},
                  {"TMPDIR", tmp_.string()}},
       {tmp_.string()}},
      {"empty home is left out",
       env::Fixed{{"HOME", ""}, {"TMPDIR", tmp_.string()}},
       {tmp_.string()}},
      {"USERPROFILE only when HOME is unset",
       env::Fixed{{"USERPROFILE", home_.string()}, {"TMPDIR", tmp_.string()}},
       {home_.string(), tmp_.string()}},
      {"temporary directory through a link to home is one root",
       env::Fixed{{"HOME", home_.string()}, {"TMPDIR", (base_ / "home-link").string()}},
       {home_.string()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_files::configured_roots(c.vars), c.roots) << c.what;
  }
  EXPECT_EQ(media_files::allowed_media_roots(vars_),
            nlohmann::json::array({home_.string(), tmp_.string()}));
  EXPECT_EQ(media_files::rendered_roots({"/a", "/b"}), "/a, /b");
}

}  // namespace
