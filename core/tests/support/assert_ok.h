// ASSERT_OK for tests: stops the test when a Status or Result holds an error, printing the
// expression and the error.
#pragma once

#include <gtest/gtest.h>

#define VELLUMAR_ASSERT_OK(expr)                                         \
  do {                                                                   \
    auto&& ok_r_ = (expr);                                               \
    ASSERT_TRUE(ok_r_.ok()) << #expr " failed: " << ok_r_.error().debug(); \
  } while (false)
