/*
 * Exercises the document-service rules against fakes: who may call, reserved methods, upload
 * header checks, writing and announcing an upload, granting and revoking session files in an asset
 * scope, external link checks and the opener, and the two-step window policy. Uploads are awaited
 * through a promise, so the callback may settle on this thread or on another. Where the order of
 * answers matters, the policy tests call begin_policy and apply_policy separately. They read the
 * service's window_policy record directly to see which document stayed in force.
 */
#include "host/document_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "support/fake_document_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DocumentService, TrustedCallers) {
  struct Case {
    const char* label;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"main", "app://localhost/index.html", true},
      {"document-7", "app://localhost/", true},
      {"document-+7", "http://app.localhost/viewer?x#y", true},
      {"presentation-audience", "app://localhost/index.html", false},
      {"document--1", "app://localhost/", false},
      {"main", "https://example.com/", false},
      {"main", "https://app.localhost/", false},
      {"main", "app://example.com/", false},
      {"main", "http://localhost/", false},
  };
  for (const auto& c : cases) {
    auto verdict = document_service::trusted(c.label, c.url);
    EXPECT_EQ(verdict.has_value(), c.admitted) << c.label << " " << c.url;
    // The refusal text is checked only for cases that should fail and did, so an unexpected
    // admission is reported once, by the line above.
    if (!c.admitted && !verdict) {
      EXPECT_EQ(verdict.error(),
                "Document services are available only to the main application window");
    }
  }
}

TEST(DocumentService, OnlyTheExactUploadPrefixIsReserved) {
  // The prefix includes its dot and is matched with case, so "upload" alone and "Upload.accept"
  // stay open to the page.
  EXPECT_TRUE(document_service::reserved("upload.accept"));
  EXPECT_TRUE(document_service::reserved("upload."));
  EXPECT_FALSE(document_service::reserved("upload"));
  EXPECT_FALSE(document_service::reserved("Upload.accept"));
  EXPECT_FALSE(document_service::reserved("trust.list"));
}

TEST(DocumentService, UploadChecks) {
  struct Case {
    bool raw;
    std::size_t size;
    std::optional<std::string> header;
    std::expected<json, std::string> expected;
  };
  // Two quotes around 4094 letters make exactly 4096 bytes, the largest header allowed; one more
  // byte of trailing space is refused as too large.
  const std::string at_limit = "\"" + std::string(4094, 'a') + "\"";
  // Each case isolates one check in the order they run: the raw-body flag before the size, and
  // both before the header. A header holding bytes outside visible ASCII, such as the two UTF-8
  // bytes of "é" written directly, is answered as missing rather than invalid. Decoding errors
  // carry the UTF-8 checker's own text, with the index counted in decoded bytes: in the quoted
  // "%FF" the bad byte sits at index 1, after the opening quote.
  const std::vector<Case> cases = {
      {true, 67108864, "%7B%7D", json::object()},
      {true, 67108864, "{\"kind\":\"document\",\"name\":\"a+b.ofd\"}",
       json{{"kind", "document"}, {"name", "a+b.ofd"}}},
      {true, 0, at_limit, json(std::string(4094, 'a'))},
      {true, 0, at_limit + " ", std::unexpected("Upload metadata too large")},
      {false, 0, "{}", std::unexpected("Binary document upload required")},
      {true, 67108865, "{}", std::unexpected("Upload exceeds 64 MiB")},
      {true, 0, std::nullopt, std::unexpected("Missing upload metadata")},
      {true, 0, "{\"a\":\"\xc3\xa9\"}", std::unexpected("Missing upload metadata")},
      {true, 0, "%7", std::unexpected("Invalid upload metadata")},
      {true, 0, "%zz", std::unexpected("Invalid upload metadata")},
      {true, 0, "%C3", std::unexpected("incomplete utf-8 byte sequence from index 0")},
      {true, 0, "\"%FF\"", std::unexpected("invalid utf-8 sequence of 1 bytes from index 1")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document_service::upload_metadata(c.raw, c.size, c.header), c.expected)
        << c.header.value_or("(none)");
  // An empty header is present: it decodes to nothing, which the JSON reader refuses.
  auto empty = document_service::upload_metadata(true, 0, "");
  ASSERT_FALSE(empty);
  // Only the kind of failure is pinned here, not the JSON reader's wording.
  EXPECT_NE(empty.error(), "Missing upload metadata");
}

class UploadTest : public ::testing::Test {
 protected:
  // Lists the files in the upload input directory; the error code makes a directory that was never
  // created read as empty instead of throwing.
  std::vector<fs::path> inputs() {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(temp_ / "cache/app/document-service-input", ignored))
      files.push_back(entry.path());
    return files;
  }
  // `accept_upload`, waited for.
  static profile_service::Outcome upload(profile_service::ProfileService& service,
                                         std::span<const std::uint8_t> bytes, json meta) {
    // The promise settles whether on_reply runs at once on this thread or later on another, and
    // get() blocks until it does. Capturing the promise by reference holds because this frame
    // waits.
    std::promise<profile_service::Outcome> settled;
    auto outcome = settled.get_future();
    document_service::accept_upload(
        service, bytes, std::move(meta),
        [&settled](profile_service::Outcome result) { settled.set_value(std::move(result)); });
    return outcome.get();
  }
  test_support::TempDir temp_{"document-upload"};
};

TEST_F(UploadTest, AcceptedUploadStaysWholeInTheInputDirectory) {
  // Without this program the announcement fails, as the refused-upload test shows.
  test_support::install_fake_document_service(temp_ / "bin/penvora-ofd-service", temp_.path());
  profile_service::ProfileService service(test_support::fake_locations(temp_.path()));
  // The body is exactly kUploadLimit bytes, the largest size upload_metadata accepts, so the write
  // is tested at its maximum.
  std::vector<std::uint8_t> bytes(document_service::kUploadLimit);
  std::uint8_t* out = bytes.data();
  // i*7 alone repeats every 256 bytes; the i/251 term shifts that cycle every 251 bytes (i = 251
  // gives 1758, stored as 222), so a chunk written at a wrong offset would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto accepted = upload(service, bytes, json{{"kind", "document"}});
  ASSERT_TRUE(accepted) << accepted.error();
  // The input id is 48 lowercase hex characters, it is also the file's name, and the answer echoes
  // the metadata.
  const std::string id = (*accepted)["inputId"];
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*accepted)["meta"], json({{"kind", "document"}}));
  auto files = inputs();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), id);
  // The whole file must match byte for byte, so a truncated write fails here.
  EXPECT_TRUE(test_support::read_file(files[0]) == test_support::as_text(bytes));
}

TEST_F(UploadTest, RefusedUploadLeavesNoFile) {
  // No side program is installed, so the service fails the announcement.
  profile_service::ProfileService service(test_support::fake_locations(temp_.path()));
  std::vector<std::uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(upload(service, bytes, json::object()).error(),
            "Bundled document service penvora-ofd-service is missing");
  // The file written before the announcement is gone once the service refuses it.
  EXPECT_TRUE(inputs().empty());
}

class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // data is a symbolic link to real/data, so every path under the sessions root differs from its
    // canonical form. sessions-x is a sibling that shares the root's name as a prefix, and
    // link.png points outside the root.
    fs::create_directories(temp_ / "real/data");
    fs::create_directory_symlink(temp_ / "real/data", temp_ / "data");
    fs::create_directories(sessions_ / "s1/dir");
    fs::create_directories(temp_ / "data/app/document-service/sessions-x");
    for (auto file : {sessions_ / "s1/a.png", sessions_ / "s1/b.png", temp_ / "outside.png",
                      temp_ / "data/app/document-service/sessions-x/c.png"})
      std::ofstream(file) << "x";
    fs::create_symlink(temp_ / "outside.png", sessions_ / "s1/link.png");
  }
  // Grants are held under canonical paths, so scope checks use the resolved form.
  std::string resolved(const fs::path& path) { return fs::canonical(path).string(); }

  test_support::TempDir temp_{"document-grant"};
  fs::path sessions_ = temp_ / "data/app/document-service/sessions";
  profile_service::Locations locations_ = test_support::fake_locations(temp_.path());
  wv::AssetScope scope_;
};

TEST_F(GrantTest, HostFilesMustBeRegularFilesUnderTheSessionsRoot) {
  // A symbolic link leaving the root, a directory, and a file in the prefix-sharing sibling are
  // each refused with the invalid-asset message. A missing file also fails, with a message not
  // pinned here.
  for (auto bad : {sessions_ / "s1/link.png", sessions_ / "s1/dir",
                   temp_ / "data/app/document-service/sessions-x/c.png"}) {
    EXPECT_EQ(
        document_service::grant_assets(locations_, scope_, json{{"hostFiles", {bad}}}).error(),
        "Service returned an invalid media asset")
        << bad;
  }
  EXPECT_FALSE(document_service::grant_assets(locations_, scope_,
                                              json{{"hostFiles", {sessions_ / "s1/none.png"}}}));
  // The refused link did not put its target into the scope.
  EXPECT_FALSE(scope_.is_allowed(resolved(temp_ / "outside.png")));
  // A result that is not an object grants and revokes nothing, and succeeds.
  EXPECT_TRUE(document_service::grant_assets(locations_, scope_, json("not an object")));
}

TEST_F(GrantTest, GrantsBeforeAFailureStayAndRevokesAreThenSkipped) {
  ASSERT_TRUE(document_service::grant_assets(locations_, scope_,
                                             json{{"hostFiles", {sessions_ / "s1/b.png"}}}));
  // Grants run in list order and stop at the first bad entry: a is granted, the number 5 fails,
  // and outside.png is never reached. The revoke list is then not processed, so b stays allowed.
  json result{
      {"hostFiles", {(sessions_ / "s1/a.png").string(), 5, (temp_ / "outside.png").string()}},
      {"revokeFiles", {(sessions_ / "s1/b.png").string()}}};
  EXPECT_EQ(document_service::grant_assets(locations_, scope_, result).error(),
            "Service returned an invalid media asset");
  EXPECT_TRUE(scope_.is_allowed(resolved(sessions_ / "s1/a.png")));
  EXPECT_TRUE(scope_.is_allowed(resolved(sessions_ / "s1/b.png")));
}

TEST_F(GrantTest, RevokedFilesLeaveTheScopeUnderTheirGrantedPath) {
  ASSERT_TRUE(document_service::grant_assets(
      locations_, scope_, json{{"hostFiles", {sessions_ / "s1/a.png", sessions_ / "s1/b.png"}}}));
  // The sessions root lies behind a symbolic link, so the grant is under the resolved path while
  // the service names the file by the written one.
  ASSERT_NE(resolved(sessions_ / "s1/a.png"), (sessions_ / "s1/a.png").string());
  // Revoke entries are resolved before removal, so a's written path through the link still finds
  // its canonical grant. Entries outside the root or not strings are ignored without failing the
  // call.
  json result{{"revokeFiles",
               {(sessions_ / "s1/a.png").string(), (sessions_ / "s1/../s1/b.png").string(),
                (temp_ / "outside.png").string(), 3}}};
  EXPECT_TRUE(document_service::grant_assets(locations_, scope_, result));
  EXPECT_FALSE(scope_.is_allowed(resolved(sessions_ / "s1/a.png")));
  // A path with ".." is skipped.
  EXPECT_TRUE(scope_.is_allowed(resolved(sessions_ / "s1/b.png")));
}

TEST(DocumentService, ExternalUriChecks) {
  struct Case {
    std::string uri;
    std::expected<void, std::string> expected;
  };
  // Length counts bytes of the whole URI: the filler makes the first case exactly kUriLimit (8192)
  // bytes and the second 8193.
  const std::string web = "https://example.com/";
  // Control characters include tab, newline, DEL and the two-byte UTF-8 form of U+0085, while
  // U+00A0 passes. Scheme matching ignores case both ways, so HTTPS is allowed and FILE refused.
  // The NUL case needs the explicit length 21, or the string would end before it.
  const std::vector<Case> cases = {
      {web + std::string(document_service::kUriLimit - web.size(), 'a'), {}},
      {web + std::string(document_service::kUriLimit - web.size() + 1, 'a'),
       std::unexpected("Invalid external URI")},
      {"HTTPS://Example.com/A", {}},
      {"mailto:someone@example.com", {}},
      {"tel:+15550100", {}},
      {"https://example.com/\ta", std::unexpected("Invalid external URI")},
      {"https://example.com/\na", std::unexpected("Invalid external URI")},
      {"https://example.com/\x7f", std::unexpected("Invalid external URI")},
      {"https://example.com/\xc2\x85", std::unexpected("Invalid external URI")},
      {"https://example.com/\xc2\xa0", {}},
      {std::string("https://example.com/\0", 21), std::unexpected("Invalid external URI")},
      {"FILE:///etc/passwd", std::unexpected("Unsupported external URI scheme")},
      {"file:///etc/passwd", std::unexpected("Unsupported external URI scheme")},
      {"data:text/plain,x", std::unexpected("Unsupported external URI scheme")},
      {"javascript:alert(1)", std::unexpected("Unsupported external URI scheme")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document_service::check_external_uri(c.uri), c.expected) << c.uri.substr(0, 40);
  // A relative reference fails with the URL parser's own sentence.
  auto relative = document_service::check_external_uri("docs/page.html");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error(), "Unsupported external URI scheme");
  EXPECT_NE(relative.error(), "Invalid external URI");
}

// Runs `body` with PATH set to `path`, putting the old value back afterwards.
template <class F>
void with_path(const std::string& path, F body) {
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", path.c_str(), 1);
  // An ASSERT inside body returns only from the lambda, so PATH is still put back.
  body();
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(DocumentService, OpenerGetsTheLinkAsWrittenAndIsReaped) {
  test_support::TempDir temp("xdg-open");
  const auto record = temp / "argument";
  {
    // The fake opener records "count:first" of its arguments, so an extra, split or rewritten
    // argument shows in the record.
    std::ofstream script(temp / "xdg-open");
    // Written aside and renamed, so the record appears with its whole text.
    script << "#!/bin/sh\nprintf '%s' \"$#:$1\" > '" << record.string() << ".part' && /bin/mv '"
           << record.string() << ".part' '" << record.string() << "'\n";
  }
  // owner_all makes the script executable, which the search through PATH needs.
  fs::permissions(temp / "xdg-open", fs::perms::owner_all);
  // The link mixes case, a space, a percent escape and a fragment, so any normalizing, decoding or
  // shell splitting would change the record.
  const std::string link = "HTTPS://Example.com/a b?q=1&r=%41#frag";
  with_path(temp.path().string(), [&] {
    auto opened = document_service::open_external(link);
    ASSERT_TRUE(opened) << opened.error();
    // The opener belongs to the system, not to us: nothing is left for this process to reap, so
    // no opened link can leave a zombie behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD from waitpid means this process has no children at all.
    EXPECT_EQ(errno, ECHILD);
    // It still ran: its record appears.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // The loop above gives the script up to 1000 × 10 ms, ten seconds; the record must then hold one
  // argument, exactly the link.
  EXPECT_EQ(test_support::read_file(record), "1:" + link);
}

TEST(DocumentService, MissingOpenerIsTheSystemsError) {
  test_support::TempDir temp("no-xdg-open");
  // An empty directory as PATH leaves no opener to find, and the failure is answered in the
  // system's words.
  with_path(temp.path().string(), [] {
    EXPECT_EQ(document_service::open_external("https://example.com/").error(),
              "No such file or directory (os error 2)");
  });
}

// A window whose full-screen state the test reads and can make fail.
class FakeWindow final : public document_service::PolicyWindow {
 public:
  // protection starts true so that a release clearing it is visible. sets records only successful
  // set_fullscreen calls, in order. A failure field, when set, makes the matching call fail with
  // its text.
  bool state = false;
  bool protection = true;
  std::optional<std::string> read_failure, set_failure;
  std::vector<bool> sets;

  std::expected<bool, std::string> fullscreen() override {
    if (read_failure) return std::unexpected(*read_failure);
    return state;
  }
  std::expected<void, std::string> set_fullscreen(bool on) override {
    if (set_failure) return std::unexpected(*set_failure);
    sets.push_back(on);
    state = on;
    return {};
  }
  void set_content_protected(bool on) override { protection = on; }
};

class PolicyTest : public ::testing::Test {
 protected:
  // One whole request whose service answer is `answer`.
  std::expected<json, std::string> request(const std::string& document,
                                           std::optional<bool> fullscreen,
                                           const json& answer = json::object()) {
    // A failed begin_policy is passed up without calling apply_policy.
    auto ticket = document_service::begin_policy(service_, document);
    if (!ticket) return std::unexpected(ticket.error());
    return document_service::apply_policy(service_, window_, document, *ticket, answer, fullscreen);
  }
  std::expected<json, std::string> release(const std::string& document) {
    return document_service::release_policy(service_, window_, document);
  }
  // Every answer these tests expect reports captureProtection as "unavailable"; only full screen
  // and the protection request vary.
  static json applied(bool fullscreen, bool protected_requested = false) {
    return {{"captureProtection", "unavailable"},
            {"fullscreen", fullscreen},
            {"protectedRequested", protected_requested}};
  }

  test_support::TempDir temp_{"document-policy"};
  profile_service::ProfileService service_{test_support::fake_locations(temp_.path())};
  FakeWindow window_;
  const json released_{{"released", true}};
  const json ignored_{{"ignored", true}};
};

TEST_F(PolicyTest, OnlyTheLatestRequestApplies) {
  // Two tickets for one document: the second replaces the first as the pending request, and its
  // number is larger.
  auto first = document_service::begin_policy(service_, "a");
  auto second = document_service::begin_policy(service_, "a");
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  // The second request's answer arrives first and applies; the first's is dropped after it.
  EXPECT_EQ(document_service::apply_policy(service_, window_, "a", *second, {}, true).value(),
            applied(true));
  EXPECT_EQ(document_service::apply_policy(service_, window_, "a", *first, {}, false).value(),
            ignored_);
  // Only the newer request touched the window.
  EXPECT_EQ(window_.sets, std::vector<bool>{true});
}

TEST_F(PolicyTest, AReleaseDropsTheRequestWaitingForTheService) {
  auto ticket = document_service::begin_policy(service_, "a");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(release("a").value(), released_);
  EXPECT_EQ(document_service::apply_policy(service_, window_, "a", *ticket, {}, true).value(),
            ignored_);
  EXPECT_TRUE(window_.sets.empty());
  // A release before the service answers also leaves no document in force.
  EXPECT_FALSE(service_.window_policy.lock().value()->active_document);
}

TEST_F(PolicyTest, ReleaseRestoresTheStateFromBeforeTheFirstPolicy) {
  EXPECT_EQ(request("a", true).value(), applied(true));
  // Absent full screen leaves the window alone and answers its state.
  EXPECT_EQ(request("b", std::nullopt).value(), applied(true));
  // The first document is no longer the one in force: its release changes nothing.
  EXPECT_EQ(release("a").value(), released_);
  EXPECT_TRUE(window_.state);
  window_.protection = true;
  // Releasing the document in force restores full screen to false, the state before a's request,
  // and clears content protection.
  EXPECT_EQ(release("b").value(), released_);
  EXPECT_FALSE(window_.state);
  EXPECT_FALSE(window_.protection);
  EXPECT_EQ(window_.sets, (std::vector<bool>{true, false}));
  // Nothing in force any more: a release changes nothing.
  EXPECT_EQ(release("b").value(), released_);
  EXPECT_EQ(window_.sets.size(), 2u);
}

TEST_F(PolicyTest, ProtectionIsRequestedOnlyByAFalsePrintScreen) {
  // Only a JSON boolean false requests protection: a string "false", null, a missing key, or an
  // answer that is not an object all leave it off.
  const std::vector<std::pair<json, bool>> cases = {
      {{{"printScreen", false}}, true},
      {{{"printScreen", true}}, false},
      {json::object(), false},
      {{{"printScreen", "false"}}, false},
      {{{"printScreen", nullptr}}, false},
      {json::array(), false},
  };
  for (const auto& [answer, expected] : cases)
    EXPECT_EQ(request("a", std::nullopt, answer).value(), applied(false, expected)) << answer;
}

TEST_F(PolicyTest, WindowFailuresAreAnsweredAndKeepTheRecordAsFarAsItGot) {
  window_.read_failure = "window gone";
  EXPECT_EQ(request("a", true).error(), "window gone");
  EXPECT_FALSE(service_.window_policy.lock().value()->active_document);

  window_.read_failure.reset();
  window_.set_failure = "cannot set";
  EXPECT_EQ(request("a", true).error(), "cannot set");
  // The failed set still left a in force: the record was written before the window refused.
  EXPECT_EQ(service_.window_policy.lock().value()->active_document, "a");
  // A release that cannot restore keeps the policy in force.
  EXPECT_EQ(release("a").error(), "cannot set");
  EXPECT_EQ(service_.window_policy.lock().value()->active_document, "a");
  window_.set_failure.reset();
  EXPECT_EQ(release("a").value(), released_);
}

TEST_F(PolicyTest, APoisonedLockIsAnsweredByEveryStep) {
  // With the lock poisoned, begin, release and apply each answer kPolicyLockPoisoned.
  service_.window_policy.lock().value().poison();
  EXPECT_EQ(request("a", true).error(), document_service::kPolicyLockPoisoned);
  EXPECT_EQ(release("a").error(), document_service::kPolicyLockPoisoned);
  EXPECT_EQ(document_service::apply_policy(service_, window_, "a", 1, {}, true).error(),
            document_service::kPolicyLockPoisoned);
}

TEST(DocumentService, PolicyParametersAreInByteOrder) {
  // The largest 64-bit index prints exactly, with no rounding through a double, and the keys come
  // out sorted by bytes.
  EXPECT_EQ(document_service::policy_params("d", 18446744073709551615ull).dump(),
            R"({"documentId":"d","documentIndex":18446744073709551615,"operation":"read"})");
}

}  // namespace
