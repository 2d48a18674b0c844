#include "platform/base/secret.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace ostrel {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

namespace {

// Size classes of the shared pages; larger buffers are mapped on their own.
constexpr std::size_t kClasses[] = {32, 64, 128, 256, 512, 1024, 2048, 4096};
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];
constexpr std::size_t kChunkBytes = 256 * 1024;

std::size_t page_bytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void* map_secret_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)::madvise(p, bytes, MADV_DONTDUMP);
  (void)::mlock(p, bytes);  // out of swap where RLIMIT_MEMLOCK allows; dumps are what matters
  return p;
}

std::size_t class_of(std::size_t bytes) {
  std::size_t c = 0;
  while (c < kClassCount && kClasses[c] < bytes) ++c;
  return c;  // kClassCount: mapped on its own
}

// Free blocks of each class, linked through their first bytes; chunks are never unmapped.
struct SecretPool {
  std::mutex m;
  void* free_list[kClassCount] = {};
  char* next = nullptr;  // unused tail of the newest chunk
  std::size_t left = 0;
};

SecretPool& pool() {
  static SecretPool* p = new SecretPool;  // never destroyed: secrets may be released during exit
  return *p;
}

}  // namespace

void* secret_allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  const std::size_t c = class_of(bytes);
  if (c == kClassCount) {
    const std::size_t page = page_bytes();
    if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
    void* p = map_secret_pages((bytes + page - 1) / page * page);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  SecretPool& sp = pool();
  std::lock_guard lock(sp.m);
  if (void* p = sp.free_list[c]) {
    std::memcpy(&sp.free_list[c], p, sizeof(void*));
    return p;
  }
  if (sp.left < kClasses[c]) {
    void* chunk = map_secret_pages(kChunkBytes);
    if (chunk == nullptr) throw std::bad_alloc();
    sp.next = static_cast<char*>(chunk);
    sp.left = kChunkBytes;
  }
  void* p = sp.next;
  sp.next += kClasses[c];
  sp.left -= kClasses[c];
  return p;
}

void secret_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  const std::size_t c = class_of(bytes);
  if (c == kClassCount) {
    const std::size_t page = page_bytes();
    const std::size_t mapped = (bytes + page - 1) / page * page;
    secure_zero(p, mapped);
    ::munmap(p, mapped);
    return;
  }
  secure_zero(p, kClasses[c]);
  SecretPool& sp = pool();
  std::lock_guard lock(sp.m);
  std::memcpy(p, &sp.free_list[c], sizeof(void*));
  sp.free_list[c] = p;
}

}  // namespace ostrel
