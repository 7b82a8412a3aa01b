/*
 * Checks minisign reading and verification, and the updater's check, download and install steps,
 * against a loopback HTTP server with keys and signatures made fresh by OpenSSL in each run.
 * TestKey produces configured public keys and .minisig files, legacy or prehashed, and can sign
 * one trusted comment while showing another. The Minisign tests feed these texts to
 * parse_signature and verify. The UpdaterTest fixture serves them with a package and a release
 * record. It then checks that the target file is replaced only by a package that verifies, and
 * that a stop ends the transfer in flight and every later step.
 */
#include "webview/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "webview/minisign.h"

namespace wv {
namespace {

// Size worked for 13 bytes: (13 + 2) / 3 = 5 groups of four, so 20 characters, plus one for the
// NUL that EVP_EncodeBlock writes after them. The resize trims to the 20 it reports, so the text
// never carries the NUL and has no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// `file` with the lowest spare bit set in the character before the "==" of its last Base64 line:
// the text still stands for the same bytes, but no encoder writes it.
std::string with_stray_bit(std::string file) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // In a signature file the last line is the global signature, 64 bytes: 21 full groups and one
  // byte left over, which encodes as two characters and "==". The character before "==" holds that
  // byte's last 2 bits and 4 spare bits, so setting bit 0 of its alphabet index changes only a
  // spare bit. `at` throws if the file has no "==\n".
  const std::size_t padding = file.rfind("==\n");
  char& last = file.at(padding - 1);
  last = kAlphabet.at(kAlphabet.find(last) | 1);
  return file;
}

// A throw-away minisign key made for the test run.
class TestKey {
 public:
  // The key ID is given, not derived from the key, so two TestKeys can share one ID while their
  // Ed25519 keys differ.
  explicit TestKey(std::array<std::uint8_t, 8> key_id) : key_id_(key_id) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(pkey_); }

  // Ed25519 signs the whole message with no separate digest, hence the null digest in the init;
  // its signature is 64 bytes.
  Bytes sign_raw(const Bytes& message) const {
    Bytes signature(64);
    std::size_t size = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(ctx, signature.data(), &size, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  // The configured form: Base64 of the whole public-key file.
  std::string configured_public_key() const {
    // The key file's body is the two algorithm bytes, the 8-byte key ID and the 32-byte raw public
    // key, 42 bytes in all, Base64'd under an untrusted comment line. The whole file is then
    // Base64'd once more.
    Bytes raw = {'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    std::array<std::uint8_t, 32> pub{};
    std::size_t size = pub.size();
    EVP_PKEY_get_raw_public_key(pkey_, pub.data(), &size);
    raw.insert(raw.end(), pub.begin(), pub.end());
    std::string file = "untrusted comment: minisign public key: " + minisign::key_id_text(key_id_) +
                       "\n" + base64(raw) + "\n";
    return base64(bytes_of(file));
  }

  // A .minisig file for `data`; the trusted comment is signed as it is, then `shown_comment`
  // (when given) is written in its place.
  std::string signature_file(const Bytes& data, bool prehashed,
                             const std::string& comment = "timestamp:1\tfile:p",
                             std::optional<std::string> shown_comment = std::nullopt) const {
    Bytes message = data;
    // Prehashed signatures, tagged "ED", sign the BLAKE2b-512 digest of the data; legacy ones,
    // tagged "Ed", sign the data itself.
    if (prehashed) {
      message.assign(64, 0);
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), message.data(), &n, EVP_blake2b512(), nullptr);
    }
    Bytes signature = sign_raw(message);
    Bytes line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The global signature covers the data signature followed by the trusted comment. Writing
    // `shown_comment` in its place keeps the file readable while its check fails.
    Bytes global = signature;
    global.insert(global.end(), comment.begin(), comment.end());
    return "untrusted comment: signature from minisign secret key\n" + base64(line) +
           "\ntrusted comment: " + shown_comment.value_or(comment) + "\n" +
           base64(sign_raw(global)) + "\n";
  }

 private:
  std::array<std::uint8_t, 8> key_id_;
  EVP_PKEY* pkey_ = nullptr;
};

// `key` and `stranger` share this ID in the first test, so the key-ID check passes and the refusal
// must come from the signature itself.
const std::array<std::uint8_t, 8> kId = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(Minisign, BothFormsVerifyAndEveryAlterationIsRefused) {
  TestKey key(kId);
  TestKey stranger(kId);  // the same identifier, another key
  TestKey other_id({9, 9, 9, 9, 9, 9, 9, 9});
  Bytes data = bytes_of("package bytes");
  auto public_key = minisign::parse_public_key(key.configured_public_key());
  ASSERT_TRUE(public_key) << public_key.error();

  struct Case {
    std::string name;
    std::string signature;
    Bytes data;
    std::string error;  // empty: verifies
  };
  // The Base64 case covers the release record's other signature form. "other data legacy" checks a
  // legacy signature against empty data.
  const std::vector<Case> cases = {
      {"legacy", key.signature_file(data, false), data, ""},
      {"prehashed", key.signature_file(data, true), data, ""},
      {"prehashed as Base64", base64(bytes_of(key.signature_file(data, true))), data, ""},
      {"other data", key.signature_file(data, true), bytes_of("package bytez"),
       "the update's signature does not verify"},
      {"other data legacy", key.signature_file(data, false), bytes_of(""),
       "the update's signature does not verify"},
      {"edited trusted comment", key.signature_file(data, true, "timestamp:1", "timestamp:2"), data,
       "the update signature's trusted comment does not verify"},
      {"another key", stranger.signature_file(data, true), data,
       "the update's signature does not verify"},
      {"another key id", other_id.signature_file(data, true), data,
       "the update is signed with another key (key ID 0909090909090909, expected "
       "0807060504030201)"},
  };
  // Every case parses its signature text first, so each refusal below comes from verify, not from
  // reading.
  for (const auto& c : cases) {
    auto signature = minisign::parse_signature(c.signature);
    ASSERT_TRUE(signature) << c.name << ": " << signature.error();
    auto verified = minisign::verify(*public_key, *signature, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
  // A text whose second line is not Base64, and a public-key text that is no key file, are both
  // refused when parsed.
  EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\nnot base64\n"));
  EXPECT_FALSE(minisign::parse_public_key("bm90IGEga2V5"));
}

TEST(Minisign, OnlyCanonicalBase64IsRead) {
  // The error of a refused text, or "accepted".
  auto refusal = [](const auto& parsed) { return parsed ? "accepted" : parsed.error(); };
  TestKey key(kId);
  const std::string file = key.signature_file(bytes_of("package bytes"), true);
  ASSERT_TRUE(minisign::parse_signature(file));
  // The altered file stands for the same bytes as the original, yet the reader must refuse it, so
  // a signature has only one accepted text.
  const std::string altered = with_stray_bit(file);
  ASSERT_NE(altered, file);
  EXPECT_EQ(refusal(minisign::parse_signature(altered)),
            "the update signature is not a minisign signature");
  // A lone "=" after the Base64 form of the whole file makes that form invalid Base64.
  EXPECT_EQ(refusal(minisign::parse_signature(base64(bytes_of(file)) + "\n=")),
            "the update signature is not valid: invalid Base64 text");
  EXPECT_EQ(refusal(minisign::parse_public_key("not a key!")),
            "the update public key is not valid: invalid Base64 text");
}

using test_support::LoopbackHttp;

class UpdaterTest : public ::testing::Test {
 protected:
  // The target starts with known contents, so each test can tell that a refused or stopped update
  // left it untouched.
  void SetUp() override {
    target_ = dir_ + "/Penvora.AppImage";
    std::ofstream(target_) << "installed program";
  }

  // Builds the record in the shape the header describes, with the package URL on the same loopback
  // server.
  std::string release_json(const LoopbackHttp& server, const std::string& version,
                           const std::string& signature) {
    nlohmann::json record{
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", signature}}}}}};
    return record.dump();
  }
  std::string installed() {
    std::ifstream in(target_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Counts every entry in the temporary directory; 1 means no temporary sibling was left next to
  // the target.
  std::size_t files_in_dir() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  test_support::TempDir temp_{"updater"};
  // `dir_` is built from `temp_`, so `temp_` must stay declared before it.
  const std::string dir_ = temp_.path().string();
  std::string target_;
  TestKey key_{kId};
  updater::Stop stop_;
};

TEST_F(UpdaterTest, APackageThatDoesNotVerifyIsNeverInstalled) {
  std::string package = "new program";
  // Made by the right key but over other bytes, then served in the Base64 form.
  std::string forged = key_.signature_file(bytes_of("something else"), true);
  LoopbackHttp final_server;
  final_server.route("/package", package);
  final_server.route("/latest.json", release_json(final_server, "1.9.0", base64(bytes_of(forged))));

  // The fields in Settings order: endpoints, configured key, target, and the loopback-http
  // permission that the plain-http test server needs.
  updater::Settings settings{
      {final_server.url("/latest.json")}, key_.configured_public_key(), target_, true};
  auto release = updater::check(settings, "1.8.1", stop_);
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version, "1.9.0");

  auto downloaded = updater::download(settings, **release, stop_);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "the update was refused: the update's signature does not verify");
  // install verifies the bytes it is given, so handing it the unverified package directly is
  // refused too.
  auto installed_anyway = updater::install(settings, **release, bytes_of(package), stop_);
  ASSERT_FALSE(installed_anyway);
  EXPECT_EQ(installed_anyway.error(),
            "the update was refused: the update's signature does not verify");
  EXPECT_EQ(installed(), "installed program");
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheProgram) {
  std::string package = "new program";
  std::string signature = key_.signature_file(bytes_of(package), true);
  LoopbackHttp final_server;
  final_server.route("/package", package);
  final_server.route("/latest.json", release_json(final_server, "1.9.0", signature));
  final_server.route("/same.json", release_json(final_server, "1.8.1", signature));

  // /missing.json has no route, so check has to move on to the second endpoint to find the
  // release.
  updater::Settings settings{{final_server.url("/missing.json"), final_server.url("/latest.json")},
                             key_.configured_public_key(),
                             target_,
                             true};
  auto release = updater::check(settings, "1.8.1", stop_);
  ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());
  auto downloaded = updater::download(settings, **release, stop_);
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_TRUE(updater::install(settings, **release, *downloaded, stop_));
  EXPECT_EQ(installed(), "new program");
  struct stat info {};
  ASSERT_EQ(stat(target_.c_str(), &info), 0);
  // The installed file comes out with mode 0755, and no temporary file remains beside it.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(files_in_dir(), 1u);

  updater::Settings same{
      {final_server.url("/same.json")}, key_.configured_public_key(), target_, true};
  // A release equal to the current version is no update: success with nothing in it.
  auto current = updater::check(same, "1.8.1", stop_);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);

  // Without the test entry point's permission, plain http is refused before anything is fetched.
  settings.allow_loopback_http = false;
  auto refused = updater::check(settings, "1.8.1", stop_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not use https"), std::string::npos) << refused.error();
}

// The exit's stop: a package download that the server never answers ends at once, and nothing is
// fetched or installed afterwards, not even a package that verifies.
TEST_F(UpdaterTest, AStopEndsTheDownloadInFlightAndEveryLaterStep) {
  std::string package = "new program";
  std::string signature = key_.signature_file(bytes_of(package), true);
  LoopbackHttp server;
  // The held route takes the request and never answers, so the download stays in flight.
  server.hold("/package");
  server.route("/latest.json", release_json(server, "1.9.0", signature));
  updater::Settings settings{
      {server.url("/latest.json")}, key_.configured_public_key(), target_, true};
  auto release = updater::check(settings, "1.8.1", stop_);
  ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());

  auto downloading =
      std::async(std::launch::async, [&] { return updater::download(settings, **release, stop_); });
  // Waits up to 1500 × 10 ms = 15 s for the server to hold the request, so the stop lands during
  // the transfer.
  for (int i = 0; i < 1500 && server.held() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.held(), 1);
  stop_.request();
  // The server would hold the download for the client's whole idle time-out (a minute).
  ASSERT_EQ(downloading.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto downloaded = downloading.get();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), updater::kStopped);

  // The stop stays requested: check and install now fail before fetching or writing, even for a
  // package that verifies.
  auto checked = updater::check(settings, "1.8.1", stop_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), updater::kStopped);
  auto installed_anyway = updater::install(settings, **release, bytes_of(package), stop_);
  ASSERT_FALSE(installed_anyway);
  EXPECT_EQ(installed_anyway.error(), updater::kStopped);
  EXPECT_EQ(installed(), "installed program");
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST(Updater, VersionOrder) {
  EXPECT_TRUE(updater::is_newer("1.9.0", "1.8.1"));
  EXPECT_TRUE(updater::is_newer("v1.8.10", "1.8.9"));
  EXPECT_TRUE(updater::is_newer("1.8.1", "1.8.1-beta.1"));
  EXPECT_FALSE(updater::is_newer("1.8.1-beta.1", "1.8.1"));
  EXPECT_FALSE(updater::is_newer("1.8.1", "1.8.1"));
  // A two-part version is not counted as newer, even with a larger first number.
  EXPECT_FALSE(updater::is_newer("2.0", "1.8.1"));
  EXPECT_FALSE(updater::is_newer("1.7.9", "1.8.1"));
}

}  // namespace
}  // namespace wv
