// SecretString leaves none of its text in the storage it releases, short texts included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"

namespace ostrel {
namespace {

// True when any 3 consecutive bytes of `secret` occur in the raw storage.
bool holds_part_of(const unsigned char* storage, std::size_t n, std::string_view secret) {
  std::string_view raw(reinterpret_cast<const char*>(storage), n);
  for (std::size_t i = 0; i + 3 <= secret.size(); ++i)
    if (raw.find(secret.substr(i, 3)) != std::string_view::npos) return true;
  return false;
}

struct ReleaseCase {
  const char* name;
  // Builds a SecretString in `at`, does something with it and ends its life.
  std::function<void(void* at, std::string_view secret)> run;
};

TEST(SecretStringWipe, NoTextSurvivesInReleasedStorage) {
  const std::string_view shorts = "kQ7wZp3xV9mB2";     // fits the in-object buffer
  const std::string_view longs = "kQ7wZp3xV9mB2nR8tY4uE6iO1aS5dF0gH";  // on the heap
  const ReleaseCase cases[] = {
      {"destroyed", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s);
         p->~SecretString();
       }},
      {"moved from by construction", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s);
         SecretString taken(std::move(*p));
         EXPECT_EQ(taken.view(), s);
         p->~SecretString();
       }},
      {"moved from by assignment", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s);
         SecretString taken("x");
         taken = std::move(*p);
         EXPECT_EQ(taken.view(), s);
         p->~SecretString();
       }},
      {"grown onto the heap from a short text", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s.substr(0, 12));
         p->append(std::string(40, '-'));
         p->~SecretString();
       }},
      {"cut short through its storage", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s);
         p->storage().resize(1);
         p->~SecretString();
       }},
      {"cleared", [](void* at, std::string_view s) {
         auto* p = new (at) SecretString(s);
         p->clear();
         EXPECT_TRUE(p->empty());
         p->~SecretString();
       }},
  };
  for (const auto& c : cases) {
    for (std::string_view secret : {shorts, longs}) {
      alignas(SecretString) unsigned char storage[sizeof(SecretString)];
      std::memset(storage, 0xAA, sizeof storage);
      c.run(storage, secret);
      EXPECT_FALSE(holds_part_of(storage, sizeof storage, secret))
          << c.name << ", " << secret.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(WipeJsonStrings, EveryStringValueIsEmptiedAndNamesStay) {
  auto tree = nlohmann::ordered_json::parse(
      R"({"credentials":{"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"short"},
          "list":["a-long-text-on-the-heap-0123456789",{"k":"v"}],"n":5,"b":true})");
  const std::string* heap = &tree["list"][0].get_ref<const std::string&>();
  const char* data = heap->data();
  const std::size_t cap = heap->capacity();
  wipe_json_strings(tree);
  EXPECT_EQ(tree.dump(),
            R"({"credentials":{"accessKeyId":"","secretAccessKey":""},"list":["",{"k":""}],"n":5,"b":true})");
  // The emptied string keeps its buffer, now all zeros.
  ASSERT_EQ(heap->data(), data);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], '\0') << i;

  // A deep tree does not exhaust the stack.
  nlohmann::ordered_json deep = "secret";
  for (int i = 0; i < 200000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  wipe_json_strings(deep);
  const nlohmann::ordered_json* v = &deep;
  while (v->is_array()) v = &(*v)[0];
  EXPECT_EQ(*v, "");
}

TEST(WipeJsonStrings, TreesWithSortedMembersToo) {
  auto tree = nlohmann::json::parse(R"({"Credentials":{"SecretAccessKey":"a-long-secret-on-the-heap-0123456789"},"Version":1})");
  const std::string* heap = &tree["Credentials"]["SecretAccessKey"].get_ref<const std::string&>();
  const char* data = heap->data();
  const std::size_t cap = heap->capacity();
  wipe_json_strings(tree);
  EXPECT_EQ(tree.dump(), R"({"Credentials":{"SecretAccessKey":""},"Version":1})");
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], '\0') << i;
}

// The flags of the mapping that holds `p`, from /proc/self/smaps ("" when none holds it).
std::string mapping_flags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

bool left_out_of_dumps(const void* p) {
  const std::string flags = mapping_flags(p);
  return flags.find(" dd") != std::string::npos;
}

// Every buffer of a secret, short texts included, lies on pages a core dump leaves out, however
// the secret was made.
TEST(SecretBuffers, LieOnPagesACoreDumpLeavesOut) {
  const std::string longer(40, 'k');
  SecretString from_view(std::string_view("pw"));
  SecretString from_text("hunter2");
  SecretString copied(from_view);
  SecretString assigned;
  assigned = from_text;
  SecretString appended;
  appended.append("ab");
  SecretString reserved;
  reserved.storage().push_back('x');
  SecretString moved(std::move(copied));
  SecretString heap(longer);
  SecretBytes small{1, 2, 3};
  SecretBytes large(1 << 20, 7);
  const std::pair<const char*, const void*> buffers[] = {
      {"from a view", from_view.view().data()}, {"from a C text", from_text.view().data()},
      {"copy-assigned", assigned.view().data()}, {"appended", appended.view().data()},
      {"through storage()", reserved.view().data()}, {"moved", moved.view().data()},
      {"40 bytes", heap.view().data()},          {"3 bytes", small.data()},
      {"1 MiB", large.data()},
  };
  for (const auto& [name, p] : buffers) {
    EXPECT_TRUE(left_out_of_dumps(p)) << name << ": " << mapping_flags(p);
  }
  EXPECT_EQ(moved.view(), "pw");
  EXPECT_EQ(assigned.view(), "hunter2");
  EXPECT_EQ(reserved.view(), "x");
  std::string ordinary(40, 'o');  // the control: the ordinary heap is dumped
  EXPECT_FALSE(left_out_of_dumps(ordinary.data())) << mapping_flags(ordinary.data());
}

}  // namespace
}  // namespace ostrel
