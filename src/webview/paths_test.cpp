/*
 * Tests how `wv::PathResolver` picks the per-app data, cache, config and temp directories from an
 * `env::Fixed` environment, and how `wv::resolve_segments` joins path segments onto a working
 * directory. Every resolver is built with the app id "com.x", so each expected directory ends in
 * that name.
 */
#include "webview/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case gives one environment and the three directories it must yield. HOME with or without a
// trailing slash gives the same result. An absolute XDG variable replaces the HOME-based default,
// with its trailing slash dropped ("/c/" gives "/c/com.x").
TEST(PathResolver, DirectoriesFromXdgOrHome) {
  struct Case {
    env::Fixed env;
    const char* data;
    const char* cache;
    const char* config;
  } cases[] = {
      {{{"HOME", "/home/u"}},
       "/home/u/.local/share/com.x",
       "/home/u/.cache/com.x",
       "/home/u/.config/com.x"},
      {{{"HOME", "/home/u/"}},
       "/home/u/.local/share/com.x",
       "/home/u/.cache/com.x",
       "/home/u/.config/com.x"},
      {{{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CACHE_HOME", "/c/"},
        {"XDG_CONFIG_HOME", "/g"}},
       "/d/com.x",
       "/c/com.x",
       "/g/com.x"},
      // Relative and empty values do not count.
      {{{"HOME", "/h"},
        {"XDG_DATA_HOME", "rel/data"},
        {"XDG_CACHE_HOME", ""},
        {"XDG_CONFIG_HOME", "./cfg"}},
       "/h/.local/share/com.x",
       "/h/.cache/com.x",
       "/h/.config/com.x"},
      // Absolute XDG values work without HOME.
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/g"}},
       "/d/com.x",
       "/c/com.x",
       "/g/com.x"},
  };
  // A fresh resolver is built for each case; `.value()` throws if the resolver returned an error
  // instead of a path.
  for (const auto& c : cases) {
    wv::PathResolver paths(c.env, "com.x");
    EXPECT_EQ(paths.app_data_dir().value(), c.data);
    EXPECT_EQ(paths.app_cache_dir().value(), c.cache);
    EXPECT_EQ(paths.app_config_dir().value(), c.config);
  }
}

// No usable home means an unset, empty or relative HOME, and a relative XDG variable does not make
// up for it. Only the data and cache directories are checked here.
TEST(PathResolver, NoUsableHome) {
  for (const env::Fixed& environment :
       {env::Fixed{}, env::Fixed{{"HOME", ""}}, env::Fixed{{"HOME", "relative"}},
        env::Fixed{{"HOME", "relative"}, {"XDG_DATA_HOME", "also/relative"}}}) {
    wv::PathResolver paths(environment, "com.x");
    EXPECT_EQ(paths.app_data_dir().error(), wv::kNoHomeDirectory);
    EXPECT_EQ(paths.app_cache_dir().error(), wv::kNoHomeDirectory);
  }
}

// The resolver sees changes made to `environment` after it was built, so TMPDIR is read on each
// call. An unset or empty TMPDIR falls back to "/tmp".
TEST(PathResolver, TempDirIsReadAtEachUse) {
  env::Fixed environment{{"HOME", "/h"}};
  wv::PathResolver paths(environment, "com.x");
  EXPECT_EQ(paths.temp_dir(), "/tmp");
  environment.set("TMPDIR", "/var/tmp/run1");
  EXPECT_EQ(paths.temp_dir(), "/var/tmp/run1");
  environment.set("TMPDIR", "");
  EXPECT_EQ(paths.temp_dir(), "/tmp");
}

// An absolute segment restarts from the root ("/work" + "sub", "/abs", "c" gives "/abs/c"). Empty
// segments are skipped, ".." at the root stays at the root, and a trailing slash is dropped.
TEST(ResolveSegments, JoinsOntoTheWorkingDirectoryAndNormalises) {
  struct Case {
    const char* cwd;
    std::vector<std::string> segments;
    const char* expected;
  } cases[] = {
      {"/work", {}, "/work"},
      {"/work", {"a.docx"}, "/work/a.docx"},
      {"/work/", {"sub", "a.docx"}, "/work/sub/a.docx"},
      {"/work", {"../other/./b.txt"}, "/other/b.txt"},
      {"/work", {"sub", "/abs", "c"}, "/abs/c"},
      {"/work", {"", "d", ""}, "/work/d"},
      {"/", {"..", "..", "e"}, "/e"},
      {"/work", {"dir/"}, "/work/dir"},
  };
  // On failure, the message names the working directory and the number of segments.
  for (const auto& c : cases)
    EXPECT_EQ(wv::resolve_segments(c.cwd, c.segments), std::string(c.expected))
        << c.cwd << " + " << c.segments.size() << " segments";
}

TEST(ResolveSegments, RefusesWhatCannotBeNormalised) {
  // The length constructor keeps the embedded NUL; built from the literal alone, the string would
  // end at "a".
  std::vector<std::string> nul = {std::string("a\0b", 3)};
  EXPECT_EQ(wv::resolve_segments("/work", nul).error(), "path contains a NUL byte");
  EXPECT_EQ(wv::resolve_segments("relative", std::vector<std::string>{"x"}).error(),
            "path is not absolute: relative/x");
}

}  // namespace
