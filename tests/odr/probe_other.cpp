// Another type of the same qualified name ostrel::OdrProbe, as two headers once declared
// two different CopyRequest types.
#include <cstddef>
#include <string>

namespace ostrel {
struct OdrProbe {
  std::string bucket;
  std::string key;
};
}  // namespace ostrel

std::size_t odr_probe_b(const ostrel::OdrProbe& p) { return p.key.size() + p.bucket.size(); }
