/*
 * Tests the file-system plugin's path commands, handles and line reader against a temporary folder
 * that holds a granted subfolder and a file beside it, then checks the resource table on its own.
 * The fixture writes both files before each test. Each test starts from an empty scope and grants
 * parts of the tree itself, so every refusal and success it checks follows from grants made in
 * that test.
 */
#include "webview/plugin_fs.h"
#include "support/expected.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wv::fs_plugin {
namespace {

namespace stdfs = std::filesystem;

class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ / "granted");
    // doc.txt mixes a CRLF ending, an LF ending and a last line without one, 23 bytes in all
    // (8+2+8+1+4), so the sizes, seeks and line splits below can be traced byte by byte.
    put("granted/doc.txt", "line one\r\nline two\nlast");
    put("outside.txt", "secret");
  }

  void put(const std::string& rel, const std::string& text) {
    // Binary mode writes the bytes as given, so "\r\n" stays two bytes and the size stays 23.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  test_support::TempDir temp_{"fs-plugin"};
  // temp_ is declared before this member, so it is constructed first and the reference binds to a
  // live path.
  const stdfs::path& root_ = temp_.path();
  FileScope scope_;
};

TEST_F(FsPluginTest, EveryPathCommandIsHeldToTheScope) {
  std::string doc = at("granted/doc.txt");
  // With no grant yet, every command is refused, including exists, which gives an error rather
  // than false.
  EXPECT_EQ(read_file(scope_, doc).error(), "forbidden path: " + doc);
  EXPECT_FALSE(exists(scope_, doc));
  EXPECT_FALSE(stat(scope_, doc));
  EXPECT_FALSE(open(scope_, doc, OpenOptions{}));

  ASSERT_TRUE(scope_.allow_directory(at("granted"), true));
  auto bytes = read_file(scope_, doc);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(text(*bytes), "line one\r\nline two\nlast");
  // ".." resolves lexically before the test, so it cannot leave the granted folder.
  std::string climbing = at("granted/../outside.txt");
  // The error quotes the path as it was given, not its normalised form.
  EXPECT_EQ(read_file(scope_, climbing).error(), "forbidden path: " + climbing);
  EXPECT_EQ(read_file(scope_, "granted/doc.txt").error(), "path is not absolute: granted/doc.txt");
  // Inside the grant, a missing path is answered with false rather than refused.
  EXPECT_EQ(*exists(scope_, at("granted/none")), false);
  EXPECT_EQ((*stat(scope_, doc))["size"], 23);
  EXPECT_EQ((*stat(scope_, doc))["isFile"], true);

  // The grant on granted also covers the nested folders that mkdir creates here and the file
  // written in them.
  ASSERT_TRUE(mkdir(scope_, at("granted/a/b"), true));
  ASSERT_TRUE(write_file(scope_, at("granted/a/b/new.bin"), Bytes{1, 2, 3}, false, true));
  // The second write appends one byte to the three already there, giving 1, 2, 3, 4.
  ASSERT_TRUE(write_file(scope_, at("granted/a/b/new.bin"), Bytes{4}, true, true));
  EXPECT_EQ(*read_file(scope_, at("granted/a/b/new.bin")), (Bytes{1, 2, 3, 4}));
  auto listing = read_dir(scope_, at("granted"));
  ASSERT_TRUE(listing);
  // The two entries are a and doc.txt; name order puts a first.
  EXPECT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0]["name"], "a");
  EXPECT_EQ((*listing)[0]["isDirectory"], true);
  // A refused write must leave no file behind, even with create set.
  EXPECT_FALSE(write_file(scope_, at("elsewhere.bin"), Bytes{1}, false, true));
  EXPECT_FALSE(stdfs::exists(root_ / "elsewhere.bin"));
}

TEST_F(FsPluginTest, HandlesReadSeekAndReportTheirSize) {
  ASSERT_TRUE(scope_.allow_file(at("granted/doc.txt")));
  auto file = open(scope_, at("granted/doc.txt"), OpenOptions{});
  ASSERT_TRUE(file) << file.error();
  // Offsets trace as follows: byte 5 starts "one"; 23 - 4 = 19 starts "last"; a second read at the
  // end gives no bytes; 23 - 100 from the current position is negative and whence 7 is unknown, so
  // both of those seeks fail.
  EXPECT_EQ(*(*file)->seek(5, 0), 5u);
  EXPECT_EQ(text(*(*file)->read(3)), "one");
  EXPECT_EQ(*(*file)->seek(-4, 2), 19u);
  EXPECT_EQ(text(*(*file)->read(100)), "last");
  EXPECT_EQ(text(*(*file)->read(100)), "");
  EXPECT_FALSE((*file)->seek(-100, 1));
  EXPECT_FALSE((*file)->seek(0, 7));
  EXPECT_EQ((*(*file)->stat())["size"], 23);
  EXPECT_FALSE((*file)->write(Bytes{1}));  // opened for reading only

  // The reader drops "\r\n" from the first line and still returns "last", which has no newline,
  // before it answers nothing.
  LineReader lines(*open(scope_, at("granted/doc.txt"), OpenOptions{}));
  std::vector<std::string> got;
  while (auto line = lines.next()) {
    ASSERT_TRUE(line.has_value());
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"line one", "line two", "last"}));
}

// A granted FIFO with nobody at its other end, or a device, is refused at once by every command
// that opens a file, where an open that waited would hold its worker until some other party acts.
TEST_F(FsPluginTest, CommandsThatOpenAFileRefuseWhatIsNotARegularFile) {
  test_support::UnwrittenFifo fifo(root_ / "granted" / "pipe");
  ASSERT_TRUE(scope_.allow_directory(at("granted"), true));
  // /dev/null is granted as a single file, so its refusal comes from its being a device, not from
  // the scope.
  ASSERT_TRUE(scope_.allow_file("/dev/null"));
  OpenOptions writing;
  writing.read = false;
  writing.write = true;
  for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const std::string refused = "failed to open file " + path + ": not a regular file";
    EXPECT_EQ(test_support::error_of(read_file(scope_, path)), refused);
    EXPECT_EQ(test_support::error_of(read_text_file(scope_, path)), refused);
    EXPECT_EQ(test_support::error_of(open(scope_, path, OpenOptions{})), refused);
    // A FIFO opened for writing finds no reader: the open says so at once.
    const std::string write_refused =
        path == fifo.string()
            ? "failed to open file " + path + ": No such device or address (os error 6)"
            : refused;
    EXPECT_EQ(test_support::error_of(open(scope_, path, writing)), write_refused);
    EXPECT_EQ(test_support::error_of(write_file(scope_, path, Bytes{1}, false, false)),
              write_refused);
  }
  // Regular files still read and write as before, beside the refused FIFO.
  ASSERT_TRUE(write_file(scope_, at("granted/beside.txt"), Bytes{'o', 'k'}, false, true));
  EXPECT_EQ(read_text_file(scope_, at("granted/beside.txt")), "ok");
}

TEST(Resources, NumbersAreTypedAndClosedOnce) {
  Resources resources;
  // A reader with no file is enough here: the table only stores it and casts it.
  auto rid = resources.add(std::make_shared<LineReader>(nullptr));
  EXPECT_TRUE(resources.get<LineReader>(rid));
  // The number exists but holds a LineReader, so asking for a FileHandle gets the same text as an
  // unknown number would.
  EXPECT_EQ(resources.get<FileHandle>(rid).error(), Resources::invalid_text(rid));
  EXPECT_TRUE(resources.close(rid));
  EXPECT_FALSE(resources.close(rid));
  // Numbers only count upward, so a closed number is not handed out again.
  EXPECT_NE(resources.add(std::make_shared<LineReader>(nullptr)), rid);
}

}  // namespace
}  // namespace wv::fs_plugin
