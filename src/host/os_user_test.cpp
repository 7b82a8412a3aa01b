/*
 * Tests how os_user names the local user. The account comes from USERNAME, USER or LOGNAME, else
 * from the last component of USERPROFILE or HOME, else the fixed fallback. Any USERDOMAIN becomes
 * a prefix of the id, and the display name is formed from a gecos comment field. Lookups are
 * injected as function pointers so that no test reads the password database, and a fixture
 * switches LC_CTYPE to a Turkish locale to show that capitalisation does not follow the locale.
 */
#include "host/os_user.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>

namespace {

std::optional<std::string> no_display_name(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> fixed_display_name(std::string_view) {
  return "Ada Lovelace";
}

TEST(OsUser, AccountAndIdFromTheEnvironment) {
  struct Case {
    const char* what;
    env::Fixed vars;
    std::string id;
  };
  // A set USERPROFILE is used even when it has no final component: with "/", the account falls
  // back to "Local user" and HOME is not consulted.
  const Case cases[] = {
      {"blank USERNAME counts as absent", {{"USERNAME", "  "}, {"USER", "ada"}}, "ada"},
      {"Unicode blanks are trimmed",
       {{"USER",
         "\xE2\x80\x83"
         "ada\xC2\xA0"}},  // em space, no-break space
       "ada"},
      {"LOGNAME after USER", {{"LOGNAME", "lg"}}, "lg"},
      {"home with a trailing slash", {{"HOME", "/home/ada/"}}, "ada"},
      {"USERPROFILE wins over HOME even without a name",
       {{"USERPROFILE", "/"}, {"HOME", "/home/ada"}},
       "Local user"},
      {"home ending in ..", {{"HOME", "/home/ada/.."}}, "Local user"},
      {"nothing at all", {}, "Local user"},
      {"domain prefix", {{"USER", "ada"}, {"USERDOMAIN", "LAB"}}, "LAB\\ada"},
      {"invalid UTF-8 is replaced", {{"USER", "a\xFF"}}, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto actor = os_user::current_os_actor(c.vars, &no_display_name);
    EXPECT_EQ(actor.id, c.id) << c.what;
    // Without a display name the account name stands in, without the domain.
    const auto account =
        c.id.substr(c.id.find('\\') == std::string::npos ? 0 : c.id.find('\\') + 1);
    EXPECT_EQ(actor.name, account) << c.what;
  }
}

TEST(OsUser, DisplayNameAndJsonShape) {
  const auto actor = os_user::current_os_actor(env::Fixed{{"USER", "ada"}, {"USERDOMAIN", "LAB"}},
                                               &fixed_display_name);
  EXPECT_EQ(os_user::to_json(actor).dump(), R"({"id":"LAB\\ada","name":"Ada Lovelace"})");
}

TEST(OsUser, DisplayNameFromGecos) {
  struct Case {
    std::string_view gecos;
    std::string_view account;
    std::optional<std::string> name;
  };
  // Only the text before the first comma counts. Each "&" becomes the capitalised account, and
  // text that is blank after trimming gives no name.
  const Case cases[] = {
      {"Ada Lovelace,Room 1,555,", "ada", "Ada Lovelace"},
      {"& Smith",
       "\xC3\x9F"
       "ven",
       "SSven Smith"},  // sharp s upper-cases to two letters
      {"&", "ada", "Ada"},
      {"", "ada", std::nullopt},
      {",,,", "ada", std::nullopt},
      {"  Grace Hopper \xE3\x80\x80", "gh", "Grace Hopper"},  // ideographic space trimmed
      {"&&", "bo", "BoBo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_user::display_name_from_gecos(c.gecos, c.account), c.name) << c.gecos;
  }
}

// A Turkish locale for the duration of a test. Casing code that follows the locale recognises a
// Turkish one by its name, so the C.UTF-8 character data copied under a Turkish name is enough,
// and the test needs no Turkish locale installed.
class TurkishLocale : public ::testing::Test {
 protected:
  // Copies the C.UTF-8 character data under a Turkish name into a temporary LOCPATH, after saving
  // the previous LOCPATH and LC_CTYPE. The assertion fails the test when that locale cannot be
  // loaded.
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "tr_TR.UTF-8");
    std::filesystem::copy_file("/usr/lib/locale/C.utf8/LC_CTYPE",
                               dir_ / "tr_TR.UTF-8" / "LC_CTYPE");
    if (const char* old = std::getenv("LOCPATH")) old_path_ = old;
    previous_ = std::setlocale(LC_CTYPE, nullptr);
    ::setenv("LOCPATH", dir_.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
  }
  // Restores the saved LC_CTYPE and LOCPATH, or unsets LOCPATH when it had no value before.
  void TearDown() override {
    std::setlocale(LC_CTYPE, previous_.c_str());
    if (old_path_) {
      ::setenv("LOCPATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }

 private:
  test_support::TempDir temp_{"locales"};
  // This is declared after temp_, so the reference binds to the path of an already constructed
  // directory.
  const std::filesystem::path& dir_ = temp_.path();
  std::string previous_;
  std::optional<std::string> old_path_;
};

TEST_F(TurkishLocale, CapitalisedAccountDoesNotFollowTheLocale) {
  struct Case {
    std::string_view gecos;
    std::string_view account;
    std::string name;
  };
  // Under the Turkish locale, a leading "i" still becomes a plain "I", and the other accounts
  // upper-case as they do in any locale.
  const Case cases[] = {
      {"& Y\xC4\xB1lmaz", "ilker", "Ilker Y\xC4\xB1lmaz"},
      {"&", "\xC4\xB1\xC5\x9F\xC4\xB1k", "I\xC5\x9F\xC4\xB1k"},  // dotless i
      {"&",
       "\xC3\x9F"
       "a",
       "SSa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_user::display_name_from_gecos(c.gecos, c.account), c.name) << c.account;
  }
}

}  // namespace
