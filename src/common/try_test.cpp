/*
 * Drives PV_TRY through small functions that call a counting Source. For each success or failure
 * it checks the value or error returned, whether code after the macro ran, and Source's call
 * count, which must be one per tried expression.
 */
#include "common/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

// Counts how often the tried expression runs, so a macro that evaluates its argument twice (once
// to test it and once to take the value) shows up.
struct Source {
  int calls = 0;

  [[nodiscard]] std::expected<int, std::string> number(bool ok, int value) {
    ++calls;
    if (!ok) return std::unexpected("no number");
    return value;
  }

  [[nodiscard]] std::expected<void, std::string> step(bool ok) {
    ++calls;
    if (!ok) return std::unexpected("step failed");
    return {};
  }
};

// On failure, PV_TRY returns the std::string error straight out of this function, so reached_end
// stays false; on success, 21 becomes 42.
[[nodiscard]] std::expected<int, std::string> doubled(Source& source, bool ok, bool& reached_end) {
  const int value = PV_TRY(source.number(ok, 21));
  reached_end = true;
  return value * 2;
}

// The void step's error comes back through a function whose value type is std::string, which works
// because only the error types have to agree.
[[nodiscard]] std::expected<std::string, std::string> stepped(Source& source, bool ok,
                                                              bool& reached_end) {
  PV_TRY(source.step(ok));
  reached_end = true;
  return "done";
}

TEST(Try, YieldsTheValueAndEvaluatesOnce) {
  Source source;
  bool reached_end = false;
  const auto result = doubled(source, true, reached_end);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(reached_end);
  EXPECT_EQ(source.calls, 1);
}

TEST(Try, ReturnsTheErrorUnchangedAndEvaluatesOnce) {
  Source source;
  bool reached_end = false;
  const auto result = doubled(source, false, reached_end);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no number");
  EXPECT_FALSE(reached_end);
  EXPECT_EQ(source.calls, 1);
}

TEST(Try, VoidResultsContinueOrReturnIntoAnotherValueType) {
  struct Case {
    bool ok;
    bool reached_end;
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {true, true, "done"},
      {false, false, std::unexpected("step failed")},
  };
  for (const auto& c : cases) {
    Source source;
    bool reached_end = false;
    EXPECT_EQ(stepped(source, c.ok, reached_end), c.result) << c.ok;
    EXPECT_EQ(reached_end, c.reached_end) << c.ok;
    EXPECT_EQ(source.calls, 1) << c.ok;
  }
}

[[nodiscard]] std::expected<std::unique_ptr<int>, std::string> boxed(int value) {
  return std::make_unique<int>(value);
}

TEST(Try, MovesAValueThatCannotBeCopied) {
  // boxed yields a move-only unique_ptr, so this compiles only if the macro moves the value out
  // rather than copying it.
  const auto unbox = []() -> std::expected<int, std::string> {
    auto box = PV_TRY(boxed(7));
    return *box;
  };
  EXPECT_EQ(unbox(), 7);
}

TEST(Try, NestsInsideAnExpression) {
  Source source;
  const auto sum = [&](bool inner_ok, bool outer_ok) -> std::expected<int, std::string> {
    // The inner PV_TRY runs first. With both true, the inner call gives 1, the outer call gets 2,
    // and 12 comes back after two calls; an inner failure returns before the outer call is made.
    return PV_TRY(source.number(outer_ok, PV_TRY(source.number(inner_ok, 1)) + 1)) + 10;
  };
  EXPECT_EQ(sum(true, true), 12);
  EXPECT_EQ(source.calls, 2);
  EXPECT_EQ(sum(false, true), std::unexpected(std::string("no number")));
  EXPECT_EQ(source.calls, 3);  // the outer call never ran
  EXPECT_EQ(sum(true, false), std::unexpected(std::string("no number")));
  // Here the inner call succeeds and the outer one fails, so both run and the count goes from 3 to
  // 5.
  EXPECT_EQ(source.calls, 5);
}

}  // namespace
