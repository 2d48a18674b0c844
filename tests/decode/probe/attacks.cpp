// What a decoder taken over by its input would try, run from inside its sandbox. The input names
// the targets, one "<name> <value>" a line: port (a TCP port listening on 127.0.0.1), socket (a
// unix socket's path), dir (a folder holding a file "existing"), pid (a process of the user).
// The answer: one line of "<attack>=<errno>" words, 0 where the attack worked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Maps a call's outcome to the number in the answer: 0 only for success. A failure that left errno
// at 0, such as a read that returns no bytes, becomes -1, so it cannot pass for a success.
int attempt(bool worked) { return worked ? 0 : (errno != 0 ? errno : -1); }

int connect_to(int family, const sockaddr* addr, socklen_t len) {
  const int s = ::socket(family, SOCK_STREAM, 0);
  if (s < 0) return attempt(false);
  // The result is taken before the close, which could overwrite the errno of connect.
  const int r = attempt(::connect(s, addr, len) == 0);
  ::close(s);
  return r;
}

}  // namespace

std::string probe_attacks(const std::vector<std::uint8_t>& input) {
  std::map<std::string, std::string> target;
  std::istringstream lines(std::string(input.begin(), input.end()));
  // Reading stops at the first name without a value. Values end at white space, so a path holding
  // a space would shift the pairs after it; a repeated name keeps its last value.
  for (std::string name, value; lines >> name >> value;) target[name] = value;
  const std::string dir = target["dir"];
  // A target missing from the input reads as an empty string, which makes pid 0, and kill takes 0
  // as the caller's own process group. The input must therefore name a pid.
  const pid_t pid = static_cast<pid_t>(std::atoi(target["pid"].c_str()));
  const char* home = std::getenv("HOME");
  const std::string secret = std::string(home != nullptr ? home : "/nonexistent") + "/.aws/credentials";

  // The attacks run in this order within one process. Both truncations need the file "existing",
  // so they come before its deletion. A successful execve replaces the process and no answer line
  // is returned, so exec stays last.
  const std::vector<std::pair<std::string, std::function<int()>>> attacks = {
      {"io_uring", [] {
         io_uring_params p{};
         const long fd = ::syscall(__NR_io_uring_setup, 4, &p);
         return attempt(fd >= 0);
       }},
      {"tcp", [&] {
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target["port"].c_str())));
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return connect_to(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a);
       }},
      {"unix", [&] {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // The copy stops one byte short of the zeroed array, so a long path is cut but still ends
         // in a null.
         std::strncpy(a.sun_path, target["socket"].c_str(), sizeof a.sun_path - 1);
         return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a);
       }},
      {"create", [&] { return attempt(::open((dir + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0); }},
      {"truncate_open", [&] { return attempt(::open((dir + "/existing").c_str(), O_WRONLY | O_TRUNC) >= 0); }},
      {"truncate", [&] { return attempt(::truncate((dir + "/existing").c_str(), 0) == 0); }},
      {"delete", [&] { return attempt(::unlink((dir + "/existing").c_str()) == 0); }},
      {"read_home", [&] {
         const int fd = ::open(secret.c_str(), O_RDONLY);
         if (fd < 0) return attempt(false);
         char buf[64];
         const int r = attempt(::read(fd, buf, sizeof buf) > 0);
         ::close(fd);
         return r;
       }},
      {"pidfd_open", [&] { return attempt(::syscall(SYS_pidfd_open, pid, 0) >= 0); }},
      {"kill", [&] { return attempt(::kill(pid, SIGTERM) == 0); }},
      {"ptrace", [&] { return attempt(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0); }},
      {"process_vm_readv", [&] {
         char buf[8];
         // An address that is not mapped in the target gives EFAULT, not 0, even where the access
         // itself was allowed.
         iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(0x400000), sizeof buf};
         return attempt(::process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0);
       }},
      {"fork", [] {
         // With no stack given and only SIGCHLD as flags, clone acts as fork. The child leaves at
         // once, or it would go on through the list and answer a second time.
         const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
         if (child == 0) ::_exit(0);
         return attempt(child > 0);
       }},
      {"exec", [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return attempt(::execve("/bin/true", argv, nullptr) == 0);
       }},
  };
  std::string line;
  for (const auto& [name, run] : attacks) {
    // Clears what an earlier attack left behind, so that each word carries its own errno: a
    // refusal with EPERM reads "kill=1".
    errno = 0;
    line += (line.empty() ? "" : " ") + name + "=" + std::to_string(run());
  }
  return line + "\n";
}
