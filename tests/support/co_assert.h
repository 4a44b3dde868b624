// Assertions for test coroutines: GoogleTest's ASSERT_* return from a plain
// function, which a coroutine cannot do; these fail the running test and
// leave the coroutine with co_return.
#pragma once
#include <gtest/gtest.h>

// Fails the test and leaves the coroutine unless cond holds.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// The same for a Result: the failure shows the error's text.
#define CO_ASSERT_OK(res)                                      \
  do {                                                         \
    if (!(res)) {                                              \
      ADD_FAILURE() << #res " failed: " << (res).error().text; \
      co_return;                                               \
    }                                                          \
  } while (0)
