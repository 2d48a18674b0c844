// The JSON reader's cost per member for objects of growing width (the page's messages and the
// stored records are read with it): a reader that is linear shows the same cost per member at
// every width.
//
//   bench_json_reader
#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "measure.hpp"
#include "platform/base/json_text.hpp"

using namespace ostrel;
using ostrel::core::json_parse;
using ostrel::core::JsonParseOptions;

int main() {
  for (std::size_t n : {1'000u, 10'000u, 100'000u, 1'000'000u}) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"member" : "\"member") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    std::optional<std::string> dup;
    double t0 = bench::cpu_seconds();
    auto v = parse_json_text<Json>(text, JsonTextOptions{.first_duplicate = &dup});
    double t1 = bench::cpu_seconds();
    auto w = json_parse(text, JsonParseOptions{.reject_duplicate_keys = true});
    double t2 = bench::cpu_seconds();
    if (!v || !w || v->size() != n) return 1;
    std::printf("object of %7zu members: %.3f us CPU per member (message reader), %.3f us (record reader)\n", n,
                (t1 - t0) * 1e6 / static_cast<double>(n), (t2 - t1) * 1e6 / static_cast<double>(n));
  }
  return 0;
}
