// The document-file commands called from the page of the running program: each one round trip
// through the `ipc` scheme, the command table and its module, with the files checked on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/sha256.h"
#include "host/desktop_host.h"
#include "support/acl.h"
#include "support/files.h"
#include "support/kill_loop.h"
#include "support/lease.h"
#include "support/page_driver.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

using test_support::PageDriver;
using test_support::wait_for;

using test_support::read_file;

TEST(DocumentFilesE2E, EachCommandAnswersThePage) {
  const char* tmp_env = std::getenv("TMPDIR");
  ASSERT_NE(tmp_env, nullptr) << "run through tests/run_gui.sh";
  const fs::path tmp = fs::canonical(tmp_env);
  const fs::path home = fs::canonical(std::getenv("HOME"));
  const fs::path docs = tmp / "docs";
  fs::create_directories(docs);
  const fs::path doc = docs / "report.txt";

  test_support::run_program({}, [&](PageDriver& page) {
    ASSERT_TRUE(page.page_ready());
    ASSERT_TRUE(page.app().file_scope().allow_directory(docs.string(), true));
    const std::string doc_js = json(doc.string()).dump();

    // The machine and its user.
    const auto actor = page.settle("penvora.invoke('current_os_actor')");
    ASSERT_TRUE(actor.contains("ok")) << actor.dump();
    EXPECT_TRUE(actor["ok"]["id"].is_string() && !actor["ok"]["id"].get<std::string>().empty());
    EXPECT_TRUE(actor["ok"]["name"].is_string() && !actor["ok"]["name"].get<std::string>().empty());
    const auto memory = page.settle("penvora.invoke('system_memory_bytes')");
    ASSERT_TRUE(memory.contains("ok")) << memory.dump();
    EXPECT_GT(memory["ok"].get<double>(), 0);

    // Save, fingerprint, and a conflicting guard.
    EXPECT_EQ(page.settle("penvora.invoke('write_artifact_atomic', {path: " + doc_js +
                          ", bytes: [104, 105], expectedFingerprint: null})"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(doc), "hi");
    const std::string digest = sha256::hex(sha256::digest(std::string_view("hi")));
    EXPECT_EQ(page.settle("penvora.invoke('artifact_fingerprint', {path: " + doc_js + "})"),
              (json{{"ok", digest}}));
    EXPECT_EQ(page.settle("penvora.invoke('write_artifact_atomic', {path: " + doc_js +
                          ", bytes: [1], expectedFingerprint: 'missing'})"),
              (json{{"error",
                     "FileConflict: The file changed on disk. Reload, save a copy, or explicitly "
                     "overwrite."}}));
    // An absent guard acts like null; arguments that cannot be read touch nothing.
    EXPECT_EQ(page.settle("penvora.invoke('write_artifact_atomic', {path: " + doc_js +
                          ", bytes: [104, 105]})"),
              (json{{"ok", nullptr}}));
    const auto no_path = page.settle("penvora.invoke('write_artifact_atomic', {bytes: [1]})");
    ASSERT_TRUE(no_path.contains("error")) << no_path.dump();
    EXPECT_NE(no_path["error"].get<std::string>().find("`path`"), std::string::npos)
        << no_path.dump();
    const auto big_byte = page.settle(
        "penvora.invoke('materialize_ai_resource', {bytes: [1, 256], extension: 'bin'})");
    ASSERT_TRUE(big_byte.contains("error")) << big_byte.dump();
    EXPECT_NE(big_byte["error"].get<std::string>().find("`bytes`"), std::string::npos)
        << big_byte.dump();
    EXPECT_FALSE(fs::exists(tmp / "sylvantic-office-resources"));
    EXPECT_EQ(std::distance(fs::directory_iterator(docs), fs::directory_iterator()), 1);
    EXPECT_EQ(page.settle("penvora.invoke('artifact_fingerprint', {path: '/etc/hostname'})"),
              (json{{"error", "file is outside the authorized file scope"}}));

    // A ".." after a link inside the granted folder leads where the link leads, outside it: the
    // save and the fingerprint are refused there, and one after a real folder reaches the file.
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "sub");
    fs::create_directory(docs / "sub");
    fs::create_directory_symlink(outside / "sub", docs / "L");
    std::ofstream(outside / "report.txt") << "outside";
    const std::string via_link = json((docs / "L" / ".." / "report.txt").string()).dump();
    EXPECT_EQ(page.settle("penvora.invoke('write_artifact_atomic', {path: " + via_link +
                          ", bytes: [1]})"),
              (json{{"error", "save path is outside the authorized file scope"}}));
    EXPECT_EQ(page.settle("penvora.invoke('artifact_fingerprint', {path: " + via_link + "})"),
              (json{{"error", "file is outside the authorized file scope"}}));
    EXPECT_EQ(read_file(outside / "report.txt"), "outside");
    const std::string via_sub = json((docs / "sub" / ".." / "report.txt").string()).dump();
    EXPECT_EQ(page.settle("penvora.invoke('artifact_fingerprint', {path: " + via_sub + "})"),
              (json{{"ok", digest}}));

    // Watching: a change on disk reaches the page as an event.
    ASSERT_EQ(page.eval("(window.__changes = 0, penvora.listen('artifact-files-changed', () => { "
                        "window.__changes += 1; }), true)"),
              json(true));
    EXPECT_EQ(page.settle("penvora.invoke('watch_artifact_files', {paths: [" + doc_js + "]})"),
              (json{{"ok", nullptr}}));
    std::ofstream(doc, std::ios::app) << " there";
    EXPECT_TRUE(wait_for([&] {
      auto changes = page.eval("window.__changes");
      return changes && changes->is_number() && changes->get<int>() > 0;
    }));

    // Media from the roots, as raw bytes.
    std::ofstream(tmp / "picture.PNG", std::ios::binary) << std::string("\x89PNG\0\xff", 6);
    EXPECT_EQ(
        page.settle("penvora.invoke('read_allowed_media', {path: " +
                    json((tmp / "picture.PNG").string()).dump() +
                    "}).then((b) => [b instanceof ArrayBuffer, Array.from(new Uint8Array(b))])"),
        (json{{"ok", {true, {0x89, 0x50, 0x4E, 0x47, 0, 0xff}}}}));
    EXPECT_EQ(page.settle("penvora.invoke('allowed_media_roots')"),
              (json{{"ok", {home.string(), tmp.string()}}}));

    // A temporary resource and its release.
    const auto made = page.settle(
        "penvora.invoke('materialize_ai_resource', {bytes: [1, 2, 3], extension: 'bin'})");
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    const fs::path resource = made["ok"].get<std::string>();
    EXPECT_EQ(resource.parent_path(), tmp / "sylvantic-office-resources");
    EXPECT_EQ(read_file(resource), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(page.settle("penvora.invoke('release_ai_resource', {path: " +
                          json(resource.string()).dump() + "})"),
              (json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(resource));

    // The recent-files list: the answer, the event and the store agree.
    ASSERT_EQ(page.eval("(window.__recent = null, penvora.listen('desktop:recent-files', (s) => { "
                        "window.__recent = s; }), true)"),
              json(true));
    const json entry = {{"path", doc.string()},
                        {"name", "report.txt"},
                        {"format", "txt"},
                        {"size", 8},
                        {"openedAt", "2026-12-13T10:00:00Z"}};
    const json expected = {{"revision", 1}, {"files", {entry}}};
    EXPECT_EQ(
        page.settle(
            "penvora.invoke('recent_files_state', {seed: null, change: {kind: 'remember', entry: " +
            entry.dump() + "}})"),
        (json{{"ok", expected}}));
    EXPECT_TRUE(wait_for([&] {
      auto got = page.eval("window.__recent");
      return got && *got == expected;
    }));
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);
    const auto store = fs::path(data_home) / page.app().identifier() / "recent-files.json";
    EXPECT_EQ(
        read_file(store),
        R"({"revision":1,"files":[{"path":)" + json(doc.string()).dump() +
            R"(,"name":"report.txt","format":"txt","size":8,"openedAt":"2026-12-13T10:00:00Z"}]})");
    EXPECT_EQ(page.settle("penvora.invoke('recent_document_exists', {path: " + doc_js + "})"),
              (json{{"ok", true}}));
  });
}

// Saves from the page where the file system is less than ext4: one without a no-replace rename,
// without hard links and with names that must be valid UTF-8 (the stand-in for exFAT and FUSE
// mounts that tests/support/no_links_fs.cpp gives below one folder); and over a file whose
// access ACL says more than its permission bits.
TEST(DocumentFilesE2E, SavesKeepNamesAndRightsWhereLinksAndBitsFallShort) {
  const char* tmp_env = std::getenv("TMPDIR");
  ASSERT_NE(tmp_env, nullptr) << "run through tests/run_gui.sh";
  const fs::path tmp = fs::canonical(tmp_env);
  const fs::path volume = tmp / "volume";
  fs::create_directories(volume);
  ::setenv("PENVORA_TEST_NO_LINKS_DIR", volume.c_str(), 1);
  // The stand-in acts, or this test would prove nothing.
  std::ofstream(volume / "probe") << "x";
  ASSERT_NE(
      ::linkat(AT_FDCWD, (volume / "probe").c_str(), AT_FDCWD, (volume / "probe2").c_str(), 0), 0);
  ASSERT_EQ(errno, EPERM);
  fs::remove(volume / "probe");

  // 34 three-byte characters and ".txt": more than the 100 bytes of a name that a temporary file
  // carries, so a cut there would split a character.
  std::string wide_name;
  for (int i = 0; i < 34; ++i) wide_name += "\xE6\x96\x87";
  wide_name += ".txt";
  const fs::path wide = volume / wide_name;
  const fs::path plain = volume / "clone.txt";

  // Temporary files that saves of processes that have ended left, named as a save names them: the
  // process, the first 16 digits of the digest of the document's name, and the name.
  const auto leftover = [](const fs::path& doc, std::string_view mark) {
    const std::string name = doc.filename();
    return doc.parent_path() /
           (".tmpAbCdEf." + std::string(mark) + std::to_string(test_support::ended_process()) +
            "-" + sha256::hex(sha256::digest(name)).substr(0, 16) + "." + name);
  };
  const fs::path crashed_dir = volume / "crashed";
  fs::create_directories(crashed_dir);
  const fs::path crashed = crashed_dir / "report.txt";
  std::ofstream(crashed) << "";
  // A create-only save marks its synced file complete before it claims the name.
  const fs::path crash_copy = leftover(crashed, "complete.");
  std::ofstream(crash_copy) << "the whole document";
  // An empty document beside what an overwrite save killed while it wrote left.
  const fs::path blank = crashed_dir / "blank.txt";
  std::ofstream(blank) << "";
  const fs::path cut_short = leftover(blank, "");
  std::ofstream(cut_short) << "the killed sa";

  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  const fs::path acl_doc = shared / "team.txt";
  std::ofstream(acl_doc) << "old";
  const std::string acl = test_support::acl_with_a_named_writer();
  ASSERT_EQ(test_support::set_acl(acl_doc, acl), 0);

  test_support::run_program({}, [&](PageDriver& page) {
    ASSERT_TRUE(page.page_ready());
    ASSERT_TRUE(page.app().file_scope().allow_directory(volume.string(), true));
    ASSERT_TRUE(page.app().file_scope().allow_directory(shared.string(), true));
    auto save = [&](const fs::path& path, const std::string& bytes, const std::string& guard) {
      return page.settle(
          "penvora.invoke('write_artifact_atomic', {path: " + json(path.string()).dump() +
          ", bytes: " + bytes + ", expectedFingerprint: " + guard + "})");
    };
    auto fingerprint = [&](const fs::path& path) {
      return page.settle(
          "penvora.invoke('artifact_fingerprint', {path: " + json(path.string()).dump() + "})");
    };
    const json saved = {{"ok", nullptr}};
    const json changed = {{"error",
                           "FileConflict: The file changed on disk. Reload, save a copy, or "
                           "explicitly overwrite."}};

    // Save As and clone create only: under the long name, and under a short one.
    EXPECT_EQ(save(wide, "[104, 105]", "'missing'"), saved);
    EXPECT_EQ(read_file(wide), "hi");
    EXPECT_EQ(save(plain, "[104, 105]", "'missing'"), saved);
    EXPECT_EQ(read_file(plain), "hi");
    // A second create-only save finds the file: a conflict, and the file stays.
    EXPECT_EQ(save(plain, "[1]", "'missing'"), changed);
    EXPECT_EQ(read_file(plain), "hi");
    // The explicit overwrite, under the fingerprint fetched for it.
    const auto current = fingerprint(wide);
    ASSERT_TRUE(current.contains("ok")) << current.dump();
    EXPECT_EQ(save(wide, "[111, 107]", current["ok"].dump()), saved);
    EXPECT_EQ(read_file(wide), "ok");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(volume))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clone.txt", "crashed", wide_name}));

    // The saved file has the rights the old one had, no more: the ACL came along, so "nobody"
    // may still write, and the owning group still only read.
    const auto before = fingerprint(acl_doc);
    ASSERT_TRUE(before.contains("ok")) << before.dump();
    EXPECT_EQ(save(acl_doc, "[110, 101, 119]", before["ok"].dump()), saved);
    EXPECT_EQ(read_file(acl_doc), "new");
    EXPECT_EQ(test_support::acl_of(acl_doc), acl);
    EXPECT_EQ(fs::status(acl_doc).permissions(), fs::perms(0664));

    // What a create-only save killed between claiming the name and its rename leaves: the empty
    // claim at the name, the document in the temporary file it had marked complete just before
    // the claim. The page's next save finishes that
    // move before it looks at the name, so it meets the whole document as a change made outside
    // the page, whether it creates only or holds the empty file's fingerprint; the overwrite under
    // the fingerprint fetched for it saves.
    const auto claimed = fingerprint(crashed);
    EXPECT_EQ(claimed, (json{{"ok", sha256::hex(sha256::digest(std::string_view()))}}));
    EXPECT_EQ(save(crashed, "[1]", "'missing'"), changed);
    EXPECT_EQ(read_file(crashed), "the whole document");
    EXPECT_FALSE(fs::exists(crash_copy));
    EXPECT_EQ(save(crashed, "[104, 105]", claimed["ok"].dump()), changed);
    const auto whole = fingerprint(crashed);
    EXPECT_EQ(whole,
              (json{{"ok", sha256::hex(sha256::digest(std::string_view("the whole document")))}}));
    EXPECT_EQ(save(crashed, "[104, 105]", whole["ok"].dump()), saved);
    EXPECT_EQ(read_file(crashed), "hi");

    // An empty file at the name is not always such a claim: a leftover that no create-only save
    // marked complete is never moved over the document, and the page's save under the empty
    // file's fingerprint saves its own bytes.
    const auto empty = fingerprint(blank);
    EXPECT_EQ(empty, claimed);
    EXPECT_EQ(save(blank, "[104, 105]", empty["ok"].dump()), saved);
    EXPECT_EQ(read_file(blank), "hi");
    EXPECT_FALSE(fs::exists(cut_short));
  });
  ::unsetenv("PENVORA_TEST_NO_LINKS_DIR");
}

// Saves from the page where another program holds the file, or a link at the name leads to
// nothing. A guarded save runs on the thread that serves the windows, so a file under a lease that
// its holder does not give back is refused at once, never waited for; and the page's own
// "replace" answer (a save under the fingerprint it has just fetched) replaces a link to nothing,
// or, where the folder keeps the link (the stand-in of tests/support/no_links_fs.cpp refuses to
// replace it, as a sticky folder does another user's), fails as an unguarded save does.
TEST(DocumentFilesE2E, SavesAnswerAtOnceForHeldFilesAndReplaceLinksToNothing) {
  const char* tmp_env = std::getenv("TMPDIR");
  ASSERT_NE(tmp_env, nullptr) << "run through tests/run_gui.sh";
  const fs::path docs = fs::canonical(tmp_env) / "held";
  fs::create_directories(docs);
  const fs::path held = docs / "held.txt";
  std::ofstream(held) << "old";
  const fs::path link = docs / "link.txt";
  fs::create_symlink(docs / "gone.txt", link);
  const fs::path keeping = fs::canonical(tmp_env) / "keeping";
  fs::create_directories(keeping);
  const fs::path kept_link = keeping / "link.txt";
  fs::create_symlink(docs / "gone.txt", kept_link);
  ::setenv("PENVORA_TEST_NO_LINKS_DIR", keeping.c_str(), 1);
  ::setenv("PENVORA_TEST_REPLACE_ERROR", std::to_string(EPERM).c_str(), 1);

  test_support::run_program({}, [&](PageDriver& page) {
    ASSERT_TRUE(page.page_ready());
    ASSERT_TRUE(page.app().file_scope().allow_directory(docs.string(), true));
    auto save = [&](const fs::path& path, const json& guard) {
      return page.settle(
          "penvora.invoke('write_artifact_atomic', {path: " + json(path.string()).dump() +
          ", bytes: [110, 101, 119], " + "expectedFingerprint: " + guard.dump() + "})");
    };
    auto fingerprint = [&](const fs::path& path) {
      return page.settle(
          "penvora.invoke('artifact_fingerprint', {path: " + json(path.string()).dump() + "})");
    };

    const auto before = fingerprint(held);
    ASSERT_TRUE(before.contains("ok")) << before.dump();
    // Where the system grants no leases, no other program can hold the file this way.
    if (test_support::leases_enabled()) {
      const test_support::LeaseHolder holder(held);
      ASSERT_TRUE(holder.held());
      EXPECT_EQ(save(held, before["ok"]),
                (json{{"error",
                       "could not inspect document: another program holds the file; try "
                       "again once it lets go"}}));
      // The window still answers.
      EXPECT_TRUE(page.settle("penvora.invoke('system_memory_bytes')").contains("ok"));
    }
    EXPECT_EQ(read_file(held), "old");

    const auto current = fingerprint(link);
    EXPECT_EQ(current, (json{{"ok", "missing"}}));
    EXPECT_EQ(save(link, current["ok"]), (json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_FALSE(fs::exists(docs / "gone.txt"));

    ASSERT_TRUE(page.app().file_scope().allow_directory(keeping.string(), true));
    const auto kept = fingerprint(kept_link);
    EXPECT_EQ(kept, (json{{"ok", "missing"}}));
    EXPECT_EQ(save(kept_link, kept["ok"]),
              (json{{"error",
                     "could not replace saved document: Operation not permitted (os error 1)"}}));
    EXPECT_TRUE(fs::is_symlink(kept_link));
    EXPECT_FALSE(fs::exists(docs / "gone.txt"));
  });
  ::unsetenv("PENVORA_TEST_REPLACE_ERROR");
  ::unsetenv("PENVORA_TEST_NO_LINKS_DIR");
}

}  // namespace
