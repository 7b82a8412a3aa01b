/*
 * Exercises normalisation through a table of inputs and exact refusal messages. It checks grant
 * matching by component depth, and that a forbiddance wins until that exact path is granted again.
 * It also checks that a refused grant reports its reason, and that grants made from eight threads
 * at once are all visible.
 */
#include "webview/scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Traced cases: ".." at the root stays at "/" ("/../../etc/passwd" becomes "/etc/passwd"), while
// "..b" and "..." are ordinary names.
TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/granted/dir/../../x", "/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.../c", "/a/.../c"},
  };
  for (const auto& c : cases) {
    auto got = wv::normalize_path(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(NormalizePath, RefusesRelativeEmptyAndNul) {
  EXPECT_EQ(wv::normalize_path("").error(), "path is not absolute: ");
  EXPECT_EQ(wv::normalize_path("a/b").error(), "path is not absolute: a/b");
  // The explicit length 4 keeps the NUL; a plain C string would end at it and look like "/a".
  EXPECT_EQ(wv::normalize_path(std::string_view("/a\0b", 4)).error(), "path contains a NUL byte");
}

// A trailing "/" on a file grant still matches, "doc.docx2" differs in its last component, and
// "/granted/dir/../../x" normalises to "/x" outside the tree.
TEST(PathScope, GrantsCompareComponents) {
  wv::FileScope scope;
  ASSERT_TRUE(scope.allow_file("/home/u/doc.docx"));
  ASSERT_TRUE(scope.allow_directory("/granted/dir", true));
  ASSERT_TRUE(scope.allow_directory("/flat", false));
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/u/doc.docx", true},
      {"/home/u/./doc.docx", true},
      {"/home/u/x/../doc.docx", true},
      {"/home/u/doc.docx/", true},
      {"/home/u/doc.docx2", false},
      {"/home/u", false},
      {"/home/u/doc.docx/inner", false},
      {"/granted/dir", true},
      {"/granted/dir/a/b/c", true},
      {"/granted/dir/../../x", false},
      {"/granted/dir/../dir/a", true},
      {"/granted/dirt", false},
      {"/granted", false},
      {"/flat", true},
      {"/flat/child", true},
      {"/flat/child/grandchild", false},
      {"relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

TEST(PathScope, ForbidWinsUntilAllowedAgainExactly) {
  wv::AssetScope scope;
  ASSERT_TRUE(scope.allow_directory("/media", true));
  ASSERT_TRUE(scope.allow_file("/one/file.png"));
  ASSERT_TRUE(scope.forbid_file("/one/file.png"));
  ASSERT_TRUE(scope.forbid_directory("/media/private"));
  EXPECT_FALSE(scope.is_allowed("/one/file.png"));
  EXPECT_FALSE(scope.is_allowed("/media/private/a.png"));
  // This path normalises to "/media/private/a.png", inside the forbidden tree.
  EXPECT_FALSE(scope.is_allowed("/media/x/../private/a.png"));
  EXPECT_TRUE(scope.is_allowed("/media/public/a.png"));
  // The new grant removes only the exact forbiddance of "/one/file.png"; the one on
  // "/media/private" stays.
  ASSERT_TRUE(scope.allow_file("/one/file.png"));
  EXPECT_TRUE(scope.is_allowed("/one/file.png"));
}

TEST(PathScope, RefusedGrantReportsTheReason) {
  wv::FileScope scope;
  auto result = scope.allow_file("not/absolute");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "path is not absolute: not/absolute");
  EXPECT_FALSE(scope.is_allowed("not/absolute"));
}

// Eight threads each grant 200 files and test each one at once; "/t8/f0" is never granted because
// t runs from 0 to 7.
TEST(PathScope, GrantsFromManyThreadsAreAllSeen) {
  wv::FileScope scope;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&scope, t] {
      for (int i = 0; i < 200; ++i) {
        std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i);
        // ASSERT inside the lambda ends only that thread's loop, while still failing the test.
        ASSERT_TRUE(scope.allow_file(path));
        // A grant is visible to every test that starts after it returns.
        ASSERT_TRUE(scope.is_allowed(path));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(scope.is_allowed("/t7/f199"));
  EXPECT_FALSE(scope.is_allowed("/t8/f0"));
}

}  // namespace
