#include "platform/base/secret_json.hpp"

#include <vector>

#include "platform/base/secret.hpp"

namespace ostrel {

namespace {

template <class J>
void wipe_tree(J& tree) noexcept {
  try {
    std::vector<J*> todo{&tree};
    while (!todo.empty()) {
      J* v = todo.back();
      todo.pop_back();
      if (v->is_string()) {
        auto& s = v->template get_ref<std::string&>();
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

}  // namespace

void wipe_json_strings(nlohmann::ordered_json& tree) noexcept { wipe_tree(tree); }
void wipe_json_strings(nlohmann::json& tree) noexcept { wipe_tree(tree); }

}  // namespace ostrel
