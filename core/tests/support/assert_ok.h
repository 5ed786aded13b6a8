// Assertions on Status and Result values that print the checked expression and the error it
// carried, where a bare `ASSERT_TRUE(r.ok())` prints only "Value of: r.ok()":
//   VELLUMAR_ASSERT_OK(store.flush());
//   VELLUMAR_EXPECT_OK(backend.remove_array(h)) << "array " << i;
//   VELLUMAR_ASSERT_OK_AND_ASSIGN(auto rows, store.list(filter));
//   VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.get_array(h, Dtype::F64));
//   EXPECT_EQ(test_support::value_or_failure(backend.read_generation()), stamp);
// The ASSERT forms end the test function on failure, the EXPECT forms go on. Each evaluates its
// expression once; all but the AND_ASSIGN form take further context with `<<`, as GoogleTest's
// own assertions do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vellumar/error.h"

namespace vellumar::test_support {

// The printed form of an error: the debug form of a TimeSeriesError, a plain text as it is.
inline std::string describe_error(const TimeSeriesError& e) { return e.debug(); }
inline const std::string& describe_error(const std::string& e) { return e; }

// "<expr> failed: <error>".
template <typename E>
std::string failed(const char* expr, const E& error) {
  return std::string(expr) + " failed: " + describe_error(error);
}

template <typename R>
bool has_error_kind(const R& r, ErrorKind kind) {
  return !r.ok() && r.error().kind() == kind;
}

// Why `r` is not an error of `kind`: it succeeded, or it failed otherwise.
template <typename R>
std::string error_kind_mismatch(const char* expr, const R& r, ErrorKind kind) {
  const std::string want = std::string(", expected an error of kind ") + error_kind_name(kind);
  return std::string(expr) + (r.ok() ? " succeeded" + want : " failed with " + r.error().debug() + want);
}

// The value `r` holds, for checks that read a value inside an expression:
//   EXPECT_EQ(value_or_failure(backend.read_generation()), stamp);
// When `r` holds an error, a non-fatal failure that prints it, and a value-initialised T.
template <typename T>
T value_or_failure(Result<T> r) {
  if (r.ok()) return std::move(r).value();
  ADD_FAILURE() << "failed: " << describe_error(r.error());
  return T();
}

}  // namespace vellumar::test_support

// The failure text comes first and what the caller streams follows on a line of its own, as
// with GoogleTest's own assertions. The `switch` keeps an `else` that follows the assertion from
// binding to its inner `if`.
#define VELLUMAR_TEST_OK_(expr, fail)                                                    \
  switch (0)                                                                             \
  case 0:                                                                                \
  default:                                                                               \
    if (const auto& vellumar_ok_ = (expr); vellumar_ok_.ok()) {                          \
    } else                                                                               \
      fail(::vellumar::test_support::failed(#expr, vellumar_ok_.error()).c_str())

#define VELLUMAR_ASSERT_OK(expr) VELLUMAR_TEST_OK_(expr, GTEST_FATAL_FAILURE_)
#define VELLUMAR_EXPECT_OK(expr) VELLUMAR_TEST_OK_(expr, GTEST_NONFATAL_FAILURE_)

#define VELLUMAR_TEST_ERROR_KIND_(kind, expr, fail)                                      \
  switch (0)                                                                             \
  case 0:                                                                                \
  default:                                                                               \
    if (const auto& vellumar_err_ = (expr);                                              \
        ::vellumar::test_support::has_error_kind(vellumar_err_, kind)) {                 \
    } else                                                                               \
      fail(::vellumar::test_support::error_kind_mismatch(#expr, vellumar_err_, kind).c_str())

// Checks that `expr` failed with an error of `kind` (an ErrorKind).
#define VELLUMAR_ASSERT_ERROR_KIND(kind, expr) VELLUMAR_TEST_ERROR_KIND_(kind, expr, GTEST_FATAL_FAILURE_)
#define VELLUMAR_EXPECT_ERROR_KIND(kind, expr) VELLUMAR_TEST_ERROR_KIND_(kind, expr, GTEST_NONFATAL_FAILURE_)

#define VELLUMAR_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                                        \
  if (!tmp.ok()) GTEST_FATAL_FAILURE_(::vellumar::test_support::failed(#expr, tmp.error()).c_str()); \
  lhs = std::move(tmp).value()

// Evaluates `expr`; on error ends the test, otherwise assigns (or declares) `lhs`:
//   VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, backend.prepare_rows(hashes, Dtype::F64, 16));
// As VELLUMAR_ASSIGN_OR_RETURN: several statements (never the brace-less body of an `if`,
// `else` or loop), `expr`'s value is moved into `lhs`, and temporaries inside `expr` are not
// kept alive past the statement.
#define VELLUMAR_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  VELLUMAR_ASSERT_OK_AND_ASSIGN_IMPL_(VELLUMAR_UNIQUE_NAME_(vellumar_assigned_), lhs, expr)
