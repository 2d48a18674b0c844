// One unit's ostrel::OdrProbe.
#include <cstddef>
#include <string>

namespace ostrel {
struct OdrProbe {
  std::string key;
  int parts = 0;
};
}  // namespace ostrel

std::size_t odr_probe_a(const ostrel::OdrProbe& p) { return p.key.size() + static_cast<std::size_t>(p.parts); }
