// The same ostrel::OdrProbe as probe_a.cpp, in another unit: no violation.
#include <cstddef>
#include <string>

namespace ostrel {
struct OdrProbe {
  std::string key;
  int parts = 0;
};
}  // namespace ostrel

std::size_t odr_probe_b(const ostrel::OdrProbe& p) { return p.key.size() * 2 + static_cast<std::size_t>(p.parts); }
