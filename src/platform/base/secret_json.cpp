#include "platform/base/secret_json.hpp"

#include <vector>

#include "platform/base/secret.hpp"

namespace ostrel {

void wipe_json_strings(nlohmann::ordered_json& tree) noexcept {
  try {
    std::vector<nlohmann::ordered_json*> todo{&tree};
    while (!todo.empty()) {
      nlohmann::ordered_json* v = todo.back();
      todo.pop_back();
      if (v->is_string()) {
        auto& s = v->get_ref<std::string&>();
        secure_zero(s.data(), s.capacity());
        s.clear();
      } else if (v->is_structured()) {
        for (auto& child : *v) todo.push_back(&child);
      }
    }
  } catch (...) {
    // Only the work list can throw (out of memory): what was reached is already zeroed.
  }
}

}  // namespace ostrel
