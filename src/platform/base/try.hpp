// Early return for std::expected chains.
//   auto v = TRY(parse(x));   // on failure returns std::unexpected(error) from the enclosing function
//   TRY_VOID(write(x));       // for std::expected<void, E>
#pragma once

#include <expected>
#include <utility>

// Macros that evaluate an expected-valued expression once into a local and return its error from
// the enclosing function on failure. TRY is a GNU statement expression that yields the value;
// TRY_VOID is a plain statement.
#define OSTREL_TRY_CAT2(a, b) a##b
// The extra level expands __LINE__ before ## pastes it; pasting directly would produce the literal
// name _try___LINE__.
#define OSTREL_TRY_CAT(a, b) OSTREL_TRY_CAT2(a, b)

// Error and value are taken from the moved local, so move-only types work.
#define TRY(expr)                                                        \
  __extension__({                                                                   \
    auto OSTREL_TRY_CAT(_try_, __LINE__) = (expr);                       \
    if (!OSTREL_TRY_CAT(_try_, __LINE__)) [[unlikely]]                   \
      return std::unexpected(std::move(OSTREL_TRY_CAT(_try_, __LINE__)).error()); \
    std::move(OSTREL_TRY_CAT(_try_, __LINE__)).value();                  \
  })

#define TRY_VOID(expr)                                                   \
  do {                                                                   \
    auto OSTREL_TRY_CAT(_try_, __LINE__) = (expr);                       \
    if (!OSTREL_TRY_CAT(_try_, __LINE__)) [[unlikely]]                   \
      return std::unexpected(std::move(OSTREL_TRY_CAT(_try_, __LINE__)).error()); \
  } while (0)
