// The check of a harness: a broken promise aborts, and the driver keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define OSTREL_FUZZ_CHECK(cond)                                                      \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
