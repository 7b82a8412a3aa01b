/*
 * Tests the asset scheme against real files in a temporary tree: granted/clip.mp4 holds the ten
 * bytes "0123456789", granted/sub holds "a b.png", and secret.txt sits outside granted. Each test
 * starts with an empty AssetScope and grants files or directories itself. The get helper sends a
 * request through serve_asset_file, and body and header read the answer back.
 */
#include "webview/asset_scheme.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wv {
namespace {

namespace fs = std::filesystem;

class AssetSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "granted" / "sub");
    write(root_ / "granted" / "clip.mp4", "0123456789");
    write(root_ / "granted" / "sub" / "a b.png", "PNG");
    write(root_ / "secret.txt", "secret");
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string uri(const std::string& tail) const {
    // The root is joined in as is, without percent-encoding, so these addresses keep a literal "/"
    // after the host.
    return "asset://localhost" + root_.string() + tail;
  }
  AssetResponse get(const std::string& address, std::string range = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty range string sends no Range header at all, which is how the cases expect a plain
    // 200.
    if (!range.empty()) headers.emplace_back("Range", range);
    return serve_asset_file(scope_, address, headers);
  }
  static std::string body(const AssetResponse& r) {
    return std::string(r.body.begin(), r.body.end());
  }
  static std::string header(const AssetResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    // Returns an empty string for a missing header, so a case can expect "" when no Content-Range
    // should be sent.
    return "";
  }

  test_support::TempDir temp_{"asset-scheme"};
  // A reference into temp_, which works only because temp_ is declared above it and so is built
  // first.
  const fs::path& root_ = temp_.path();
  AssetScope scope_;
};

TEST_F(AssetSchemeTest, ForbiddenUntilGrantedAndAgainAfterAForbid) {
  std::string file = (root_ / "granted" / "clip.mp4").string();
  EXPECT_EQ(get(uri("/granted/clip.mp4")).status, 403);
  ASSERT_TRUE(scope_.allow_file(file));
  auto ok = get(uri("/granted/clip.mp4"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(body(ok), "0123456789");
  EXPECT_EQ(ok.mime_type, "video/mp4");
  // Forbidding the file that was just allowed must bring back the refusal, not leave the file
  // served.
  ASSERT_TRUE(scope_.forbid_file(file));
  EXPECT_EQ(get(uri("/granted/clip.mp4")).status, 403);
}

TEST_F(AssetSchemeTest, RangesOfAGrantedFile) {
  ASSERT_TRUE(scope_.allow_directory((root_ / "granted").string(), true));
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  // The last four cases are the ignored forms: an inverted range, a list of ranges and a non-byte
  // unit each get the whole file with no Content-Range header.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},       {"bytes=5-2", 200, "0123456789", ""},
      {"bytes=0-1,4-5", 200, "0123456789", ""},   {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = get(uri("/granted/clip.mp4"), c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(body(r), c.body) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(AssetSchemeTest, AnOpenRangeOfALargeFileIsAnsweredOneChunkAtATime) {
  std::string big(9 * 1024 * 1024, 'x');
  // Puts the only 'y' at offset 4194304, the first byte past one chunk, so the second request
  // proves it starts exactly where the first one stopped.
  big[4 * 1024 * 1024] = 'y';
  write(root_ / "granted" / "big.webm", big);
  ASSERT_TRUE(scope_.allow_file((root_ / "granted" / "big.webm").string()));
  auto first = get(uri("/granted/big.webm"), "bytes=0-");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body.size(), 4u * 1024 * 1024);
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-4194303/9437184");
  auto next = get(uri("/granted/big.webm"), "bytes=4194304-");
  EXPECT_EQ(next.body.front(), 'y');
  // Only 1 MiB remains from this offset, which is under the chunk size, so the range runs to the
  // last byte.
  auto tail = get(uri("/granted/big.webm"), "bytes=8388608-");
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 8388608-9437183/9437184");
}

TEST(AssetUrl, EncodesEveryReservedByteAndReadsBackAsThePath) {
  EXPECT_EQ(asset_url("/home/u/a b.png"), "asset://localhost/%2Fhome%2Fu%2Fa%20b.png");
  EXPECT_EQ(asset_url("/x/A-z_0.9~"), "asset://localhost/%2Fx%2FA-z_0.9~");
  // These include "%", "?", "#" and multi-byte UTF-8, which must all be encoded and come back
  // unchanged, so none of them is cut off as a query or fragment.
  const std::vector<std::string> paths = {
      "/",           "/tmp/clip.mp4",   "/tmp/a b/c.png",
      "/tmp/100%/x", "/tmp/q?a=1#frag", "/tmp/\xC3\xA9t\xC3\xA9",
      "/tmp/+&;=,",
  };
  for (const auto& path : paths) {
    auto back = asset_path(asset_url(path));
    ASSERT_TRUE(back) << path << ": " << back.error();
    EXPECT_EQ(*back, path);
  }
}

TEST_F(AssetSchemeTest, PathsAreDecodedAndNeverClimbOutOfAGrant) {
  ASSERT_TRUE(scope_.allow_directory((root_ / "granted").string(), true));
  EXPECT_EQ(get(uri("/granted/sub/a%20b.png")).status, 200);
  // The whole path encoded, leading "/" included.
  std::string encoded = "asset://localhost/";
  for (char c : (root_ / "granted" / "sub" / "a b.png").string()) {
    if (c == '/')
      encoded += "%2F";
    else if (c == ' ')
      encoded += "%20";
    else
      encoded += c;
  }
  EXPECT_EQ(body(get(encoded)), "PNG");
  EXPECT_EQ(get(uri("/granted/../secret.txt")).status, 403);
  // The encoded dots are decoded before the path is normalised and tested, so they still cannot
  // climb out of the granted directory.
  EXPECT_EQ(get(uri("/granted/sub/%2E%2E/%2E%2E/secret.txt")).status, 403);
  EXPECT_EQ(get(uri("/granted/missing.png")).status, 404);
  // A granted directory is not a regular file, so it is answered as not found.
  EXPECT_EQ(get(uri("/granted/sub")).status, 404);
  EXPECT_EQ(get(uri("/granted/%zz")).status, 400);
  EXPECT_EQ(get("asset://localhost").status, 400);
}

// Assets are served on the main thread: a granted FIFO with no writer is not found at once instead
// of holding every window until someone writes to it.
TEST_F(AssetSchemeTest, AFifoInTheScopeIsNotFound) {
  // Makes a FIFO named like a video, inside the grant, that no one writes to.
  test_support::UnwrittenFifo fifo(root_ / "granted" / "live.mp4");
  ASSERT_TRUE(scope_.allow_directory((root_ / "granted").string(), true));
  const auto got = get(uri("/granted/live.mp4"));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(body(got), "asset not found");
  // Checks that the request never waited on the FIFO, and that a normal file is still served right
  // after it.
  EXPECT_FALSE(fifo.waited_on());
  EXPECT_EQ(get(uri("/granted/clip.mp4")).status, 200);
}

}  // namespace
}  // namespace wv
