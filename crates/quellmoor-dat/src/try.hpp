// Early-return propagation for std::expected, the one way errors travel up.
//
//   QM_TRY(expr);                  // discards the value, returns the error
//   QM_TRY_ASSIGN(auto x, expr);   // binds the value, returns the error
//
// The error is returned as std::unexpected of the callee's error type, so the
// caller's error type must be constructible from it (DatError converts from
// IoError and ParseError implicitly; nothing else converts).
#pragma once

#include <expected>
#include <utility>

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

#define QM_TRY(expr)                                                                          \
  do {                                                                                        \
    auto&& qm_try_result = (expr);                                                            \
    if (!qm_try_result.has_value()) return std::unexpected(std::move(qm_try_result).error()); \
  } while (0)

#define QM_TRY_ASSIGN_IMPL(tmp, lhs, expr)                              \
  auto&& tmp = (expr);                                                  \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

#define QM_TRY_ASSIGN(lhs, expr) QM_TRY_ASSIGN_IMPL(QM_CONCAT(qm_try_tmp_, __LINE__), lhs, expr)
