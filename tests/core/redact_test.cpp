#include "core/redact.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {

using core::redact_secrets;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(RedactSecrets, Table) {
  const std::string id = "AKIAIOSFODNN7EXAMPLE";
  const std::string tok = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12";  // 40 mixed key characters
  ASSERT_EQ(tok.size(), 40u);
  const Case cases[] = {
      {"whole id", id, "AKIA****************"},
      {"id after = before ,", "key=" + id + ",x", "key=AKIA****************,x"},
      {"id after letter", "x" + id, "x" + id},
      {"id followed by digit", id + "1", id + "1"},
      {"id followed by plus", id + "+", id + "+"},
      {"id followed by slash", id + "/", id + "/"},
      {"id with lower-case", "AKIAIOSFODNn7EXAMPLE", "AKIAIOSFODNn7EXAMPLE"},
      {"lower-case prefix", "akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE"},
      {"token between blanks", "a " + tok + " b", "a [redacted] b"},
      {"token then =", tok + "==", "[redacted]=="},
      {"token 41 long", tok + "A", tok + "A"},
      {"token 41 long left", "A" + tok, "A" + tok},
      {"hex digest", "0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      {"upper and digits", "0123456789ABCDEF0123456789ABCDEF01234567", "0123456789ABCDEF0123456789ABCDEF01234567"},
      {"empty", "", ""},
      {"19 characters", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"accented neighbours", "\xC3\xA9" + id + "\xC3\xA9", "\xC3\xA9" "AKIA****************\xC3\xA9"},
      {"two ids", id + " " + id, "AKIA**************** AKIA****************"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace ostrel::core
