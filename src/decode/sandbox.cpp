/*
 * Confines the running process for good, first in what it can open, then in which system calls it
 * can make. Both steps work by denial: the kernel is told what to refuse, and short lists give
 * back what decoding needs. The file step fits its request to the kernel's Landlock ABI, then adds
 * read rules for the shared path lists and the environment's paths. The call step builds a seccomp
 * filter in memory and loads it last. The file step has to run first, because the filter refuses
 * the prctl and Landlock calls it makes.
 */
#include "decode/sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decode/sandbox_view.hpp"

namespace ostrel::decode {
namespace {

// Access rights by the Landlock ABI that brought them (the system's header may be older).
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make symlink
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
// Both bits lie inside kFsAbi1, as a path rule may only grant rights that its ruleset handles.
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;

// Field order and widths are the kernel's. Later ABIs append fields, so a shorter size passes a
// valid older form of the struct.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Packed to the kernel's 12 bytes (8 + 4); natural alignment would pad it to 16.
struct PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

bool allow_reading(int ruleset, const char* path) {
  // O_PATH names the place without opening it for reading. Links are followed, so a rule for a
  // /lib that links into /usr lands on the target.
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  // With no rule added, the path simply stays denied.
  if (fd < 0) return true;  // not on this system
  struct stat st {};
  PathBeneath rule{kReadFile, fd};
  // The kernel rejects a directory right on a plain file, so read-dir is added for folders only.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) rule.allowed_access |= kReadDir;
  const bool ok = ::syscall(__NR_landlock_add_rule, ruleset, 1 /* LANDLOCK_RULE_PATH_BENEATH */, &rule, 0) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool restrict_files() {
  // An unprivileged process must set this before the kernel accepts landlock_restrict_self.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // With the version flag this creates nothing and returns the ABI number, or -1 where Landlock is
  // absent or disabled.
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return true;  // a kernel without Landlock
  RulesetAttr attr{kFsAbi1, 0, 0};
  // The size grows with the ABI: 8 bytes up to ABI 3, 16 for 4 and 5, 24 from 6. Rights are added
  // the same way, since a kernel refuses bits it does not know.
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 4) {
    // No network rule is added later, so handling these two rights denies every TCP bind and
    // connect.
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, size, 0));
  // Unlike a missing Landlock, a refused ruleset counts as failure.
  if (ruleset < 0) return false;
  bool ok = true;
  for (std::string_view p : kLoaderReadPaths) ok = ok && allow_reading(ruleset, std::string(p).c_str());
  for (std::string_view p : kLibraryRoots) ok = ok && allow_reading(ruleset, std::string(p).c_str());
  // Only absolute values count: FONTCONFIG_FILE=/a/fonts.conf makes that file readable, while
  // fonts.conf or an empty value adds nothing.
  for (std::string_view v : kLoaderPathVariables)
    if (const char* p = std::getenv(std::string(v).c_str()); p != nullptr && p[0] == '/') ok = ok && allow_reading(ruleset, p);
  // Its own peak memory, read for the answer.
  ok = ok && allow_reading(ruleset, "/proc/self/status");
  ok = ok && ::syscall(__NR_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return ok;
}

// Nothing is in force until seccomp_load, so a failure while adding rules returns false with no
// filter installed.
bool restrict_calls() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return false;
  // Threads the loaders started before the filter get it too.
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  const auto allow = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0; };
  for (int call : {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(lseek),
                   SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(stat),
                   SCMP_SYS(lstat), SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(access), SCMP_SYS(faccessat),
                   SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
                   SCMP_SYS(fadvise64), SCMP_SYS(fcntl), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
                   SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
                   SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
                   SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                   SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid),
                   SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
                   SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                   SCMP_SYS(restart_syscall), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(uname),
                   SCMP_SYS(sysinfo), SCMP_SYS(getcwd)})
    allow(call);
  // Writing: to its standard output and error only.
  for (int call : {SCMP_SYS(write), SCMP_SYS(writev)})
    for (int fd : {1, 2}) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))) == 0;
  // Opening: for reading only (what it may read the file rules and its view decide).
  const scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  // Passes when flags & writing is 0: O_RDONLY | O_CLOEXEC is allowed, O_RDONLY | O_CREAT gets
  // EPERM. The flags are the third argument here but the second of open.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, writing, 0)) == 0;
  // Threads, never a new process; the C library falls back from clone3 and openat2 to the calls
  // checked here.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  // clone3 and openat2 take their flags through a pointer, which a filter cannot follow. ENOSYS
  // rather than the default EPERM is what makes the C library fall back.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;
  // Signals to itself only (abort, raise); thread names; reading its limits.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  // The pid is fixed in the filter as a number, so kill with 0, -1 or a group does not match and
  // fails.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
  for (int option : {PR_SET_NAME, PR_GET_NAME})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))) == 0;
  // The third argument is the new limit; null means a pure read, so changing a limit fails.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0)) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  // Frees only the library's copy; the loaded filter stays in the kernel.
  seccomp_release(ctx);
  return ok;
}

}  // namespace ostrel::decode
