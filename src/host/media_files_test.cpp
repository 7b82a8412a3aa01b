#include "host/media_files.h"
#include "common/fd.h"
#include "support/as_user.h"
#include "support/lease.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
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

  test_support::TempDir temp_{"media-files"};
  const fs::path& base_ = temp_.path();
  fs::path home_, tmp_, outside_;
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

// The unprivileged user "nobody" and their group.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs `body` as the unprivileged user "nobody" when the tests run as root, whom permission bits
// do not stop, and answers its text; otherwise runs it as it is.
std::string without_privileges(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  return test_support::as_user(kNobody, kNogroup, {}, body);
}

// The read runs on the thread that serves the windows, so a picture that another program holds
// under a lease and does not give back is refused at once rather than waited for.
TEST_F(MediaFiles, APictureUnderAnotherProgramsLeaseIsRefusedAtOnce) {
  if (!test_support::leases_enabled()) GTEST_SKIP() << "file leases are disabled here";
  const fs::path held = home_ / "held.png";
  write(held, "png bytes");
  const test_support::LeaseHolder holder(held);
  ASSERT_TRUE(holder.held());
  const auto result = media_files::read_allowed_media(vars_, held.string());
  ASSERT_FALSE(result) << result->size() << " bytes read";
  EXPECT_EQ(result.error(),
            "could not read " + held.string() + ": " + std::string(fd::kHeldByAnotherProgramText));
}

TEST_F(MediaFiles, FilesThatCannotBeReadNameTheirFailure) {
  // A socket named like a picture is no picture, and the answer says so.
  const fs::path socket_path = tmp_ / "socket.png";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto socket_result = media_files::read_allowed_media(vars_, socket_path.string());
  ::close(listener);
  ASSERT_FALSE(socket_result);
  EXPECT_EQ(socket_result.error(), "media path is not a regular file: " + socket_path.string());

  // A file whose metadata can be read but whose content cannot.
  const fs::path locked = home_ / "locked.png";
  write(locked, "png bytes");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The unprivileged reader must be able to reach the roots.
  for (const auto& dir : {base_, home_, tmp_}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    const std::string why =
        test_support::why_user_cannot_enter(kNobody, kNogroup, {}, home_.string());
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string unreadable = without_privileges([&] {
    const auto result = media_files::read_allowed_media(vars_, locked.string());
    return result ? std::string("read ") + std::to_string(result->size()) + " bytes"
                  : result.error();
  });
  EXPECT_EQ(unreadable, "could not read " + locked.string() + ": Permission denied (os error 13)");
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

// What this process has taken with read calls so far (rchar), and how long the text was that
// told it, which the next sample counts too.
std::pair<std::uint64_t, std::uint64_t> bytes_read_so_far() {
  const fd::UniqueFd io(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  const std::string text = io ? fd::read_all(io.get()).value_or("") : "";
  const auto at = text.find("rchar: ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return {0, 0};
  return {std::stoull(text.substr(at + 7)), text.size()};
}

TEST_F(MediaFiles, AFileThatGrowsAfterItsSizeTestIsRefusedUnreadPastTheLimit) {
  const fs::path growing = tmp_ / "growing.png";
  write(growing, "ten bytes.");
  constexpr std::uint64_t kGrown = 64ull << 20;
  std::pair<std::uint64_t, std::uint64_t> before{0, 0};
  const auto result = media_files::read_allowed_media(vars_, growing.string(), [&] {
    // Another user's process makes the tested file large (sparse, so the disk is spared).
    fs::resize_file(growing, kGrown);
    before = bytes_read_so_far();
  });
  const auto after = bytes_read_so_far();
  ASSERT_FALSE(result) << result->size() << " bytes read";
  EXPECT_EQ(result.error(),
            "media file is " + std::to_string(kGrown) + " bytes; maximum is 52428800");
  ASSERT_GE(after.first, before.first + before.second);
  EXPECT_LE(after.first - before.first - before.second, media_files::kMaxMediaBytes + 1);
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
