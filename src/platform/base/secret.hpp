// Containers for key material, passwords and decrypted data: every buffer they release,
// including on reallocation, is overwritten with zeros first (sodium_memzero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

void secure_zero(void* p, std::size_t n) noexcept;

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// A string whose every buffer is zeroed when released. The short-string buffer lives inside the
// object: a move copies a short text out of it, and growing onto the heap leaves the old short
// text behind in it, so moves and the destructor zero that buffer over its whole capacity too.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s.data(), s.size()) {}
  SecretString(const char* s) : s_(s) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) { wipe(); s_ = o.s_; }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) { wipe(); s_ = std::move(o.s_); o.wipe(); }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
  const char* c_str() const noexcept { return s_.c_str(); }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  Storage& storage() noexcept { return s_; }
  void append(std::string_view v) { s_.append(v.data(), v.size()); }
  void clear() noexcept { wipe(); }
  bool operator==(const SecretString& o) const noexcept { return view() == o.view(); }

 private:
  void wipe() noexcept {
    // The whole capacity: a text cut short by storage() leaves bytes past size().
    secure_zero(s_.data(), s_.capacity());
    s_.clear();
    s_.shrink_to_fit();
    // Now in the object's own buffer: zero it whole, terminator included, for whatever a move
    // left there or a short text left before the string grew onto the heap.
    secure_zero(s_.data(), s_.capacity() + 1);
  }
  Storage s_;
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Zeroes a std::string's contents in place (for buffers that came from libraries as std::string).
inline void wipe_string(std::string& s) noexcept {
  if (!s.empty()) secure_zero(s.data(), s.size());
  s.clear();
}

}  // namespace ostrel
