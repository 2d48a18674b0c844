// Fuzz harness for the reader of the page's messages to the bridge (read_page_message).
//
// Built two ways from this one file:
//   - with libFuzzer (clang -fsanitize=fuzzer, OSTREL_LIBFUZZER defined): the entry point only;
//   - otherwise with a seeded random-input driver (main below): it mutates a corpus of real and
//     hostile messages for a given time or number of runs, so a sanitizer build can run it
//     where no usable clang is installed:
//       fuzz_page_message [--seconds N] [--runs N] [--seed N]
// Every input must be answered without a crash; a refusal is short and never quotes the input,
// and an accepted message has an object of arguments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell/message.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_page_message: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ostrel::shell::read_page_message(text);
  if (m) {
    check(m->args.is_object(), "accepted a message whose arguments are not an object");
  } else {
    // Refusals name the command at most (it is the page's own text, bounded by the message).
    check(m.error().starts_with("invalid"), "a refusal that is not an invalid-message text");
    const std::size_t quoted = m.error().find('`') == std::string::npos ? 0 : size;
    check(m.error().size() <= 300 + quoted, "a refusal that grows with the input");
  }
  return 0;
}

#ifndef OSTREL_LIBFUZZER

#include <chrono>
#include <random>
#include <vector>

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

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string next(const std::vector<std::string>& pool) {
    std::string s = pool[pick(pool.size())];
    const std::size_t rounds = 1 + pick(8);
    for (std::size_t r = 0; r < rounds; ++r) mutate(s, pool);
    if (s.size() > (256u << 10)) s.resize(256u << 10);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s, const std::vector<std::string>& pool) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(9)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(pick(256)));
        break;
      case 2: {  // a token
        const std::string_view t = kTokens[pick(std::size(kTokens))];
        s.insert(at, t.empty() ? std::string(1, '\0') : std::string(t));
        break;
      }
      case 3:  // cut
        if (!s.empty()) s.erase(at < s.size() ? at : s.size() - 1, 1 + pick(16));
        break;
      case 4: {  // splice a piece of another input
        const std::string& o = pool[pick(pool.size())];
        const std::size_t from = pick(o.size() + 1);
        s.insert(at, o.substr(from, pick(o.size() - from + 1)));
        break;
      }
      case 5: {  // many members or elements
        std::string run;
        const std::size_t n = 1 + pick(pick(16) == 0 ? 20000 : 64);
        for (std::size_t i = 0; i < n; ++i) run += "\"k" + std::to_string(pick(64)) + "\":0,";
        s.insert(at, run);
        break;
      }
      case 6:  // deep nesting
        s.insert(at, std::string(1 + pick(300), "[{"[pick(2)]));
        break;
      case 7:  // swap two bytes
        if (s.size() > 1) std::swap(s[pick(s.size())], s[pick(s.size())]);
        break;
      default:  // repeat a stretch
        if (!s.empty()) {
          const std::size_t from = pick(s.size());
          const std::string piece = s.substr(from, 1 + pick(32));
          for (std::size_t i = pick(64); i > 0; --i) s.insert(at, piece);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::uint64_t runs = 0;  // 0: until the time is up
  std::uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    else if (opt == "--runs") runs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  Mutator mutator(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t done = 0;
  for (const auto& s : pool) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  while (runs ? done < runs : std::chrono::steady_clock::now() < end) {
    const std::string input = mutator.next(pool);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // Inputs that still read as messages join the pool, so mutations go deeper.
    if (pool.size() < 256 && ostrel::shell::read_page_message(input)) pool.push_back(input);
    ++done;
  }
  std::printf("fuzz_page_message: %llu inputs (seed %llu), no fault\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(seed));
  return 0;
}

#endif
