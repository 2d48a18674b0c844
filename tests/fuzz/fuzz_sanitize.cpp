// The local-name sanitiser on arbitrary key segments. Promises checked: a name for every
// non-empty segment, at most 255 bytes of valid UTF-8, never "." or "..", and no "/", NUL or
// other control character; and a name is its own sanitised form (but for a final space or dot
// left by the length cut).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/base/utf8.hpp"
#include "transfers/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string segment(reinterpret_cast<const char*>(data), size);
  const auto name = ostrel::transfers::sanitize_path_component(segment);
  if (segment.empty()) {
    OSTREL_FUZZ_CHECK(!name);
    return 0;
  }
  OSTREL_FUZZ_CHECK(name && !name->empty());
  OSTREL_FUZZ_CHECK(name->size() <= ostrel::transfers::kMaxFileNameBytes);
  OSTREL_FUZZ_CHECK(ostrel::utf8_valid(*name));
  OSTREL_FUZZ_CHECK(*name != "." && *name != "..");
  for (const char c : *name) {
    const auto b = static_cast<unsigned char>(c);
    OSTREL_FUZZ_CHECK(c != '/' && c != '\\' && b >= 0x20 && b != 0x7F);
  }
  OSTREL_FUZZ_CHECK(name->find("\xC2\x80") == std::string::npos);  // no C1 control (U+0080 first)
  // A name is its own sanitised form, but for a final space or dot the length cut left, which a
  // second pass replaces.
  const auto again = ostrel::transfers::sanitize_path_component(*name);
  std::string expected = *name;
  if (expected.back() == ' ' || expected.back() == '.') expected.back() = '_';
  OSTREL_FUZZ_CHECK(again && *again == expected);
  return 0;
}

namespace ostrel::fuzz {

std::vector<std::string> seeds() {
  return {"report.pdf", "..", ".", "CON.txt", "a:b?.txt", "\xC0\xAE\xC0\xAE", "\xED\xA0\x80", "\xF5\x80\x80\x80",
          "caf\xC3\xA9 .", std::string(300, 'a') + ".jpeg", "\xF0\x9F\x98\x80" + std::string(260, '\x95')};
}

std::vector<std::string> dictionary() {
  return {".", "..", "CON", "nul", "COM1", "LPT9", " ", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xAE", "\xEF\xBF\xBD",
          "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xC0\xAF", "\xE0\x80\xAE", ".txt", std::string(64, 'x')};
}

}  // namespace ostrel::fuzz
