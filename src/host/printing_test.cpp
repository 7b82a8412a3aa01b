/*
 * Tests the request checks, the size limit, the decoding of the title header, the one-print guard
 * and how the shim's outcome is mapped, mostly through tables of named cases.
 */
#include "host/printing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace {

// Views the text's bytes without copying, so the span is valid only while `text` is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct RequestCase {
  const char* name;
  const char* label;
  bool raw;
  std::string body;
  std::string error;  // empty: admitted
};

// The cases show the window check runs first, then the raw-body check, then the PDF checks: the
// audience window with a JSON body is refused for its window, not for its body.
TEST(PrintingTest, RequestChecksRunInOrder) {
  const std::string pdf = "%PDF-1.7 body";
  // A body of exactly the five bytes `%PDF-` is admitted, while four bytes or the magic after a
  // leading space are refused, because only the start is compared.
  const std::vector<RequestCase> cases = {
      {"main", "main", true, pdf, ""},
      {"document window", "document-0042", true, pdf, ""},
      {"document window with plus", "document-+7", true, pdf, ""},
      {"audience window, valid pdf", "presentation-audience", true, pdf,
       "Only the document host can request printing."},
      {"audience window with a JSON body", "presentation-audience", false, "{}",
       "Only the document host can request printing."},
      {"not quite a document label", "document-", true, pdf,
       "Only the document host can request printing."},
      {"JSON body", "main", false, pdf, "Expected binary PDF data."},
      {"four bytes", "main", true, "%PDF", "Printing requires a PDF document."},
      {"exactly the magic", "main", true, "%PDF-", ""},
      {"other magic", "main", true, "%PDX-1.7", "Printing requires a PDF document."},
      {"magic later", "main", true, " %PDF-1.7", "Printing requires a PDF document."},
      {"empty", "main", true, "", "Printing requires a PDF document."},
  };
  for (const auto& c : cases) {
    auto checked = printing::check_request(c.label, c.raw, bytes_of(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

TEST(PrintingTest, ExactlyTheSizeLimitIsAccepted) {
  // One byte over the limit, with the magic copied to the front so that only the size decides.
  std::vector<std::uint8_t> big(printing::kMaxPdfBytes + 1, 'x');
  std::ranges::copy(std::string_view("%PDF-"), big.begin());
  std::span<const std::uint8_t> all(big);
  // The first kMaxPdfBytes bytes (268,435,456, that is 256 × 1024 × 1024) pass; the whole vector
  // does not.
  EXPECT_EQ(printing::validate_pdf(all.first(printing::kMaxPdfBytes)), std::nullopt);
  EXPECT_EQ(printing::validate_pdf(all), "The print document exceeds 256 MB.");
}

struct TitleCase {
  const char* name;
  std::optional<std::string> header;
  std::string title;
};

TEST(PrintingTest, TitleFromHeader) {
  // 3072 bytes are 1024 groups of three, and each group encodes to four characters: 4096.
  const std::string long_name(3072, 'a');  // encodes to exactly 4096 characters
  const std::string longer_name = long_name + "b";
  // The 4097-character case appends a single '=' so that only the length limit fails; a tab passes
  // the printable check but fails decoding; in the line-break case `\r` and `\n` each become their
  // own space.
  const std::vector<TitleCase> cases = {
      {"absent", std::nullopt, "Document"},
      {"empty", "", ""},
      {"plain", base64::encode("Quarterly report"), "Quarterly report"},
      {"non-ASCII text", base64::encode("Über — 報告"), "Über — 報告"},
      {"4096 characters", base64::encode(long_name), long_name},
      {"4097 characters", base64::encode(long_name) + "=", "Document"},
      {"longer than 4096", base64::encode(longer_name), "Document"},
      {"a DEL byte", base64::encode("ab") + "\x7f", "Document"},
      {"a byte above ASCII", "UXVh\xc3\xa9", "Document"},
      {"a tab is allowed but is no Base64", "UXVh\tcnQ=", "Document"},
      {"unpadded", "UXVhcnQ", "Document"},
      {"invalid UTF-8", base64::encode(std::string_view("\xff\xfe", 2)), "Document"},
      {"line breaks", base64::encode("a\r\nb\nc\rd"), "a  b c d"},
      {"NUL", base64::encode(std::string_view("a\0b", 3)), "a b"},
      {"spaces kept", base64::encode("  a  "), "  a  "},
  };
  for (const auto& c : cases) EXPECT_EQ(printing::title_from_header(c.header), c.title) << c.name;
}

TEST(PrintingTest, OnePrintAtATime) {
  ASSERT_FALSE(printing::PRINTING.load());
  {
    auto first = printing::PrintGuard::acquire();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(printing::PrintGuard::acquire().has_value());
    // Moving the guard into the print job keeps the flag held.
    auto moved = std::move(*first);
    // Resetting the moved-from optional runs a destructor that must leave the flag set.
    first.reset();
    EXPECT_TRUE(printing::PRINTING.load());
    EXPECT_FALSE(printing::PrintGuard::acquire().has_value());
  }
  EXPECT_FALSE(printing::PRINTING.load());
  // The temporary guard is destroyed at the end of the full expression, which clears the flag
  // again.
  EXPECT_TRUE(printing::PrintGuard::acquire().has_value());
  EXPECT_FALSE(printing::PRINTING.load());
}

TEST(PrintingTest, OutcomeOfTheShim) {
  std::vector<char> buffer(2048, '\0');
  EXPECT_EQ(printing::outcome_of(0, buffer), "submitted");
  EXPECT_EQ(printing::outcome_of(1, buffer), "cancelled");
  const std::string message = "Native printing failed: bad \xff byte";
  std::ranges::copy(message, buffer.begin());
  // The buffer was all zeros, so a NUL follows the message and the 'Z' after it must be ignored;
  // the 0xFF byte is expected back as the UTF-8 replacement character.
  buffer[message.size() + 1] = 'Z';  // past the NUL: not part of the message
  EXPECT_EQ(printing::outcome_of(-1, buffer),
            std::unexpected(std::string("Native printing failed: bad \xef\xbf\xbd byte")));
}

}  // namespace
