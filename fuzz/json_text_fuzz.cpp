// The strict JSON reader, held against nlohmann's parser: whatever ours accepts, nlohmann's
// accepts as the same value (its objects, like ours by default, keep the last of duplicate keys).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  // However the text is cut into pieces, the member picker tells the same members from it.
  json_text::MemberPicker whole({"id", "method"}, input.size());
  whole.feed(input);
  json_text::MemberPicker halves({"id", "method"}, input.size());
  halves.feed(input.substr(0, input.size() / 2));
  halves.feed(input.substr(input.size() / 2));
  FUZZ_CHECK(whole.members() == halves.members());

  auto ours = json_text::parse(input);
  if (!ours) return 0;
  auto theirs = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(!theirs.is_discarded());
  FUZZ_CHECK(*ours == theirs);
  // What the writers make of the value reads back as the same value.
  auto again = json_text::parse(json_write::compact(*ours));
  FUZZ_CHECK(again && *again == *ours);

  // Read with its numbers' texts recorded, the value is the same, and written with those texts it
  // reads back as the same value again; without texts the writer is the plain indented one.
  json_text::NumberTexts numbers;
  auto recorded = json_text::parse(input, {.number_texts = &numbers});
  FUZZ_CHECK(recorded && *recorded == *ours);
  auto rewritten = json_text::parse(json_write::pretty_with_numbers(*ours, numbers));
  FUZZ_CHECK(rewritten && *rewritten == *ours);
  FUZZ_CHECK(json_write::pretty_with_numbers(*ours, {}) == json_write::pretty(*ours));

  // The members of an object, picked from its text in two pieces without reading it, read as the
  // values the reader gave them.
  if (ours->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : ours->items()) keys.push_back(key);
    const auto pick = [&keys](std::string_view text) {
      json_text::MemberPicker picker(keys, text.size());
      picker.feed(text.substr(0, text.size() / 2));
      picker.feed(text.substr(text.size() / 2));
      return picker.members();
    };
    const auto picked = pick(input);
    FUZZ_CHECK(picked && picked->size() == keys.size());
    for (const auto& [key, text] : *picked) {
      auto value = json_text::parse(text);
      FUZZ_CHECK(value && *value == ours->at(key));
    }
    // The reader refuses the same text cut before its closing brace, or with a member whose key
    // it cannot read before or after the others; the picker finds the same members in each.
    const std::size_t open = input.find('{');
    const std::size_t close = input.rfind('}');
    const std::string_view unreadable = R"("\ud800":0)";
    const std::string_view separator = ours->empty() ? "" : ",";
    const std::string variants[] = {
        std::string(input.substr(0, close)),
        std::string(input.substr(0, open + 1)) + std::string(unreadable) + std::string(separator) +
            std::string(input.substr(open + 1)),
        std::string(input.substr(0, close)) + std::string(separator) + std::string(unreadable) +
            std::string(input.substr(close)),
    };
    for (const std::string& variant : variants) {
      FUZZ_CHECK(!json_text::parse(variant));
      FUZZ_CHECK(pick(variant) == picked);
    }
  }
  return 0;
}
