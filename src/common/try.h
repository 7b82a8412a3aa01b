#pragma once
// Early return for std::expected results, so the happy path reads straight down:
//   PV_TRY(file, open_file(path));   // `file` is the value; on failure the error is returned
//   PV_TRY_VOID(write_all(fd, bytes));
#include <expected>
#include <utility>

#define PV_CONCAT_INNER(a, b) a##b
#define PV_CONCAT(a, b) PV_CONCAT_INNER(a, b)

#define PV_TRY(var, expr)                                              \
  auto PV_CONCAT(pv_try_, __LINE__) = (expr);                          \
  if (!PV_CONCAT(pv_try_, __LINE__))                                   \
    return std::unexpected(std::move(PV_CONCAT(pv_try_, __LINE__)).error()); \
  auto var = std::move(*PV_CONCAT(pv_try_, __LINE__))

#define PV_TRY_VOID(expr)                                              \
  do {                                                                 \
    auto pv_try_result = (expr);                                       \
    if (!pv_try_result) return std::unexpected(std::move(pv_try_result).error()); \
  } while (0)
