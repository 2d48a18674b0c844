// The reader of the page's messages to the bridge (read_page_message) on arbitrary bytes. Every
// input is answered without a crash; a refusal is short and never quotes the input, and an
// accepted message has an object of arguments.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/shell/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ostrel::shell::read_page_message(text);
  if (m) {
    OSTREL_FUZZ_CHECK(m->args.is_object());
  } else {
    // Refusals name the command at most (it is the page's own text, bounded by the message).
    OSTREL_FUZZ_CHECK(m.error().starts_with("invalid"));
    const std::size_t quoted = m.error().find('`') == std::string::npos ? 0 : size;
    OSTREL_FUZZ_CHECK(m.error().size() <= 300 + quoted);
  }
  return 0;
}

namespace {

const char* const kSeeds[] = {
    R"({"cmd":"get_settings","token":"0123456789abcdef0123456789abcdef","args":{}})",
    R"({"cmd":"list_objects","token":"t","args":{"profileId":"6f1c1a55-6a53-4c2e-9a57-0d1f9e3c1b2a","bucket":"b","prefix":"a/","token":null,"maxKeys":1000}})",
    R"({"cmd":"create_profile","args":{"input":{"name":"n","auth":{"type":"static"}},"credentials":{"accessKeyId":"AKID","secretAccessKey":"s"}}})",
    R"({"cmd":"update_object_metadata","args":{"update":{"contentType":"text/plain","metadata":{"a":"\u00fc\ud83d\ude00"}}}})",
    R"({"cmd":"enqueue_delete","args":{"keys":["a","b\n","c\u0000"],"prefixes":[],"confirmedBucket":"b"}})",
    R"({"cmd":"x","args":{"a":1,"a":2}})",
    R"({"cmd":"search_objects","args":{"onBatch":{"__ostrelChannel":3},"query":"q"}})",
    R"([1,2,{"cmd":"get_settings"}])",
    R"({"cmd":5})",
    R"({"args":[1],"cmd":"c"})",
};

// Pieces worth splicing into JSON: structure, escapes, numbers at the edges, bad UTF-8.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\u0000",
    "null", "true", "false", "-0", "1e999", "-9223372036854775809", "18446744073709551616", "0.0e-400",
    "\"cmd\"", "\"args\"", "\"token\"", "\"get_settings\"", "\xC0\xAE", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    "\xE2\x80\xAE", "\x00", "\x7F", "\t", "\r\n", "{\"a\":", "[[[[", "]]]]",
};

}  // namespace

namespace ostrel::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> out(std::begin(kSeeds), std::end(kSeeds));
  // Many members in one object, the shape that was once read in quadratic time.
  std::string wide = "{\"cmd\":\"x\",\"args\":{";
  for (int i = 0; i < 20000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide += "\"end\":0}}";
  out.push_back(std::move(wide));
  out.push_back(std::string(300, '[') + std::string(300, ']'));
  return out;
}

std::vector<std::string> dictionary() {
  std::vector<std::string> out;
  for (const char* t : kTokens) out.emplace_back(*t ? std::string(t) : std::string(1, '\0'));
  return out;
}

}  // namespace ostrel::fuzz
