#pragma once
// Early return for std::expected results, so the happy path reads straight down. PV_TRY is an
// expression: on success it yields the value, on failure the enclosing function returns the error
// as it stands, so that function must return a std::expected whose error type accepts it.
//   auto file = PV_TRY(open_file(path));    // `file` is the value
//   PV_TRY(write_all(fd, bytes));           // a std::expected<void, E> is used as a statement
//   send(PV_TRY(encode(record)));           // and a value can feed straight into a call
// The argument is evaluated exactly once. The macro is a GCC statement expression; `__extension__`
// keeps it quiet under -pedantic.
#include <expected>
#include <utility>

#define PV_TRY_CONCAT_INNER(a, b) a##b
#define PV_TRY_CONCAT(a, b) PV_TRY_CONCAT_INNER(a, b)

// Every use names its result afresh, so a PV_TRY inside another's argument shadows nothing.
#define PV_TRY(...) PV_TRY_WITH(PV_TRY_CONCAT(pv_try_result_, __COUNTER__), __VA_ARGS__)

#define PV_TRY_WITH(result, ...)                                    \
  __extension__({                                                   \
    auto result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result).error()); \
    *std::move(result);                                             \
  })
