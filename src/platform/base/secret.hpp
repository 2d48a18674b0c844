// Containers for key material, passwords and decrypted data: every buffer they release,
// including on reallocation, is overwritten with zeros first (sodium_memzero). Their buffers come
// from pages of our own (secret_allocate), locked in memory where the limit allows and left out of
// core dumps (MADV_DONTDUMP).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

void secure_zero(void* p, std::size_t n) noexcept;

// A buffer of `bytes` (aligned for any type up to 32 bytes) on pages kept out of core dumps
// (MADV_DONTDUMP) and locked in memory where the limit allows; throws std::bad_alloc. Small
// buffers share such pages; larger ones get pages of their own.
void* secret_allocate(std::size_t bytes);
// Zeroes and releases a buffer of secret_allocate of that size.
void secret_release(void* p, std::size_t bytes) noexcept;

// The ordinary heap, zeroed on release: for documents of many small parts (a parsed import file)
// that hold secrets among much else.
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
using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Pages kept out of core dumps (secret_allocate), zeroed on release: for the secrets themselves.
template <class T>
struct SecretAllocator {
  static_assert(alignof(T) <= 32);
  using value_type = T;
  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(secret_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { secret_release(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept { return true; }
};

// A string whose every buffer is zeroed when released. The short-string buffer lives inside the
// object: a move copies a short text out of it, and growing onto the heap leaves the old short
// text behind in it, so moves and the destructor zero that buffer over its whole capacity too.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view s) { assign(s); }
  SecretString(const char* s) { assign(s); }
  SecretString(const SecretString& o) { assign(o.view()); }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) { wipe(); assign(o.view()); }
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
  Storage& storage() {
    on_secret_pages();
    return s_;
  }
  void append(std::string_view v) {
    on_secret_pages();
    s_.append(v.data(), v.size());
  }
  void clear() noexcept { wipe(); }
  bool operator==(const SecretString& o) const noexcept { return view() == o.view(); }

 private:
  // A text that would fit the in-object buffer is kept on the secret pages all the same: the
  // object itself may lie anywhere (a stack, the ordinary heap).
  void on_secret_pages() {
    if (s_.capacity() <= kInObject) s_.reserve(kInObject + 1);
  }
  void assign(std::string_view v) {
    s_.reserve(std::max(v.size(), kInObject + 1));
    s_.assign(v.data(), v.size());
  }
  static constexpr std::size_t kInObject = 15;  // the in-object capacity of std::string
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

using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

// Zeroes a std::string's contents in place (for buffers that came from libraries as std::string).
inline void wipe_string(std::string& s) noexcept {
  if (!s.empty()) secure_zero(s.data(), s.size());
  s.clear();
}

}  // namespace ostrel
