#include "webview/ipc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/json_text.h"

namespace {

// Only scheme ipc, host localhost and a first segment of app, core or plugin yield a target. The
// query and fragment are dropped and the name is percent-decoded, so a%20b becomes "a b". An empty
// name, or a path that ends at the kind, yields nothing.
TEST(IpcUri, Table) {
  using wv::CommandKind;
  struct Case {
    const char* uri;
    std::optional<wv::IpcTarget> target;
  } cases[] = {
      {"ipc://localhost/app/current_os_actor", wv::IpcTarget{CommandKind::app, "current_os_actor"}},
      {"ipc://localhost/core/window.close", wv::IpcTarget{CommandKind::core, "window.close"}},
      {"ipc://localhost/plugin/fs.read_file?x=1#y",
       wv::IpcTarget{CommandKind::plugin, "fs.read_file"}},
      {"ipc://localhost/app/a%20b", wv::IpcTarget{CommandKind::app, "a b"}},
      {"ipc://localhost/app/", std::nullopt},
      {"ipc://localhost/other/x", std::nullopt},
      {"ipc://elsewhere/app/x", std::nullopt},
      {"app://localhost/app/x", std::nullopt},
      {"ipc://localhost/app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::parse_ipc_uri(c.uri), c.target) << c.uri;
}

TEST(AppOrigin, OnlyTheApplicationsOwnOrigin) {
  EXPECT_TRUE(wv::is_app_origin("app://localhost"));
  EXPECT_TRUE(wv::is_app_origin("app://localhost/"));
  for (const char* origin :
       {"", "null", "app://localhost.evil", "app://other", "http://localhost", "APP://localhost"})
    EXPECT_FALSE(wv::is_app_origin(origin)) << origin;
  EXPECT_TRUE(wv::is_app_uri("app://localhost/index.html"));
  EXPECT_TRUE(wv::is_app_uri("app://localhost"));
  EXPECT_TRUE(wv::is_app_uri("app://localhost?x"));
  EXPECT_FALSE(wv::is_app_uri("app://localhost.evil/index.html"));
  EXPECT_FALSE(wv::is_app_uri("about:blank"));
  EXPECT_FALSE(wv::is_app_uri("https://example.com/"));
}

// Each address is checked under all three rules. anywhere admits every address, the empty one
// included. app_origin admits the application origin plus about:blank and about:srcdoc exactly,
// each with an optional query or fragment. initial_page admits only those two about pages. Near
// misses such as about:blankx, about:srcdocs and about:Blank fail both rules.
TEST(Navigation, EachRuleAdmitsItsOwnAddresses) {
  using wv::NavigationRule;
  struct Case {
    const char* uri;
    bool app_origin;    // a document window
    bool initial_page;  // a window opened for a page, such as the slide show's audience window
  } cases[] = {
      {"app://localhost/index.html", true, false},
      {"app://localhost/index.html#x", true, false},
      {"app://localhost/assets/app.css", true, false},
      {"about:blank", true, true},
      {"about:blank#zel-office-presentation-audience", true, true},
      {"about:blank?screen=2#x", true, true},
      {"about:srcdoc", true, true},
      {"about:srcdoc#y", true, true},
      {"http://127.0.0.1:8080/foreign", false, false},
      {"https://example.com/", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"file:///home/user/index.html", false, false},
      {"blob:app://localhost/5a1e", false, false},
      {"app://localhost.evil/index.html", false, false},
      {"about:config", false, false},
      {"about:blankx", false, false},
      {"about:srcdocs", false, false},
      {"about:", false, false},
      {"about:Blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(wv::may_navigate(NavigationRule::anywhere, c.uri)) << c.uri;
    EXPECT_EQ(wv::may_navigate(NavigationRule::app_origin, c.uri), c.app_origin) << c.uri;
    EXPECT_EQ(wv::may_navigate(NavigationRule::initial_page, c.uri), c.initial_page) << c.uri;
    // A page the window may show is one whose commands are served and that hears events.
    EXPECT_EQ(wv::is_app_page(c.uri), c.app_origin) << c.uri;
  }
}

// Hearing needs two things: the page must be an app page as in the navigation table, and the hook,
// when one is given, must admit the listen command for the window. So main hears only on app
// pages, and presentation-audience never hears, even on about:blank, because the hook refuses it.
TEST(EventDelivery, OnlyAnAdmittedWindowShowingAnAppPageHears) {
  // Admits the listen command for `main` alone, as a capability table that leaves a window out.
  std::vector<wv::AdmissionRequest> asked;
  // Records each request and admits only the label main; any other label gets an error that names
  // the command.
  wv::AdmissionHook admission =
      [&asked](const wv::AdmissionRequest& request) -> std::expected<void, std::string> {
    asked.push_back(request);
    if (request.window_label == "main") return {};
    return std::unexpected(request.command + " not allowed");
  };
  struct Case {
    const char* window;
    const char* page;
    bool hears;
  } cases[] = {
      {"main", "app://localhost/index.html", true},
      {"main", "app://localhost/index.html#x", true},
      {"main", "about:blank", true},
      {"main", "about:srcdoc", true},
      {"main", "http://127.0.0.1:8080/", false},
      {"main", "https://example.com/", false},
      {"main", "data:text/html,<script>x()</script>", false},
      {"main", "file:///home/user/index.html", false},
      {"main", "app://localhost.evil/index.html", false},
      {"main", "", false},
      {"presentation-audience", "about:blank#zel-office-presentation-audience", false},
      {"presentation-audience", "app://localhost/index.html", false},
      {"presentation-audience", "http://127.0.0.1:8080/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wv::may_hear_events(admission, c.window, c.page), c.hears)
        << c.window << " showing " << c.page;
  // The window's listen command is asked for as a page of the application would ask for it.
  ASSERT_FALSE(asked.empty());
  // Only the first recorded request is checked. It must be the core event.listen command for main,
  // carrying an application origin, as a page of the application would send it.
  EXPECT_EQ(asked.front().kind, wv::CommandKind::core);
  EXPECT_EQ(asked.front().command, "event.listen");
  EXPECT_EQ(asked.front().window_label, "main");
  EXPECT_TRUE(wv::is_app_origin(asked.front().origin));

  // Without an admission hook every window may listen, but still only on a page of the
  // application.
  EXPECT_TRUE(wv::may_hear_events(nullptr, "presentation-audience", "about:blank"));
  // With a null hook, the page check alone decides.
  EXPECT_FALSE(wv::may_hear_events(nullptr, "presentation-audience", "http://127.0.0.1:8080/"));
}

// The expected text shows the event name written as a double-quoted string literal with its inner
// double quote escaped, while the payload is spliced in verbatim as compact JSON. The call runs
// inside a function that returns false when window.__wvReceive is not a function, logs any
// exception it throws, and otherwise returns true.
TEST(EventScript, NameAndPayloadCannotBreakOut) {
  std::string payload = json_write::compact(nlohmann::json{{"x", "\");alert(1);//</script>"}});
  std::string script = wv::event_script("a\"b');x(", payload);
  EXPECT_EQ(
      script,
      "(function(){var r=window.__wvReceive;if(typeof r!=='function')return false;try{r(\"a\\\"b');"
      "x(\"," +
          payload + ");}catch(e){console.error(e);}return true;})();");
}

TEST(CommandNotFound, NamesTheCommand) {
  EXPECT_EQ(wv::command_not_found_text("current_os"), "command current_os not found");
}

}  // namespace

namespace {

// Only a plain decimal number names a body's length, read as the number it writes; any other
// value names none, and the body stays unread.
TEST(BodyLength, OnlyAPlainDecimalNumberNamesIt) {
  // Any number of leading zeros is accepted, and the largest value is UINT64_MAX. One more,
  // 18446744073709551616, names nothing rather than wrapping. Signs, surrounding spaces, decimal
  // points, exponents, hex prefixes and repeated values all fail.
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"000", 0},
      {"10", 10},
      {"0010", 10},
      {"007", 7},
      {"186646528", 186646528},
      {"18446744073709551615", UINT64_MAX},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"10, 10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::named_body_length(c.value), c.length) << c.value;
}

// Lengths from 536870912 up, including UINT64_MAX, reserve kMaxBodyReserve, while 186646528 and
// smaller lengths are reserved exactly as named.
TEST(BodyReserve, NamedLengthWithinTheBound) {
  struct Case {
    std::uint64_t length;
    std::size_t reserve;
  } cases[] = {
      {0, 0},
      {178, 178},
      {186646528, 186646528},
      {536870912, wv::kMaxBodyReserve},
      {536870913, wv::kMaxBodyReserve},
      {UINT64_MAX, wv::kMaxBodyReserve},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::body_reserve(c.length), c.reserve) << c.length;
}

// The named length is quoted as the header's text, so 007 stays 007, while the held size is
// printed as a number.
TEST(BodyLength, AMismatchNamesBothSizes) {
  EXPECT_EQ(wv::body_length_mismatch_text("recent_files_state", 0, "10"),
            "command recent_files_state was not run: its body holds 0 bytes where Wv-Body-Length "
            "names 10");
  EXPECT_EQ(wv::body_length_mismatch_text("write_artifact_atomic", 1048576, "007"),
            "command write_artifact_atomic was not run: its body holds 1048576 bytes where "
            "Wv-Body-Length names 007");
}

// Only the token that the layer's script carries marks a call as sent by that script.
TEST(GuardToken, OnlyTheScriptsTokenMarksACall) {
  // The token is read out of the script's own source, so the test follows whatever token is built
  // in; it must be 32 characters.
  std::string_view script = wv::body_guard_script();
  const std::string_view key = "const token = \"";
  auto at = script.find(key);
  ASSERT_NE(at, std::string_view::npos);
  auto end = script.find('"', at + key.size());
  ASSERT_NE(end, std::string_view::npos);
  std::string token(script.substr(at + key.size(), end - at - key.size()));
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(wv::sent_by_guard(token));
  std::string other = token;
  // Flipping only the last character gives a value of the same length that must still fail. The
  // remaining values cover empty, truncated, extended, repeated and space-prefixed forms.
  other.back() = other.back() == '0' ? '1' : '0';
  for (const std::string& value :
       {std::string(), other, token.substr(1), token + "0", token + ", " + token, " " + token})
    EXPECT_FALSE(wv::sent_by_guard(value)) << value;
}

// The script's source names its values by placeholders, which the native side fills in with the
// values that it reads: none is left.
TEST(GuardToken, TheScriptHoldsTheValuesTheNativeSideReads) {
  // Each declaration in the script must carry the same constant the native side compares against.
  // No text of the form @ followed by a closing quote and semicolon may remain unfilled.
  std::string_view script = wv::body_guard_script();
  for (const std::string& line :
       {std::string("const header = \"") + wv::kBodyLengthHeader + "\";",
        std::string("const guardHeader = \"") + wv::kGuardHeader + "\";",
        std::string("const streamFailed = \"") + wv::kStreamFailedText + "\";",
        std::string("const unguardedFrame = \"") + wv::kUnguardedFrameText + "\";"})
    EXPECT_NE(script.find(line), std::string_view::npos) << line;
  EXPECT_EQ(script.find("@\";"), std::string_view::npos);
}

TEST(GuardToken, AnUnmarkedCallIsRefusedByName) {
  EXPECT_EQ(wv::unguarded_call_text("e2e_count"),
            "command e2e_count was not run: it was not sent by a page's own fetch or "
            "XMLHttpRequest (a worker, or a frame that has not loaded its page yet, cannot call "
            "commands; call from the page)");
}

}  // namespace
