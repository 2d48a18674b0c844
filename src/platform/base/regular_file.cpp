/*
 * Reads a whole regular file into the caller's object, up to a byte bound, and wipes the text on
 * every outcome but a full read. The path is opened first and then judged through its descriptor,
 * so checks and reads concern the same file. The size from fstat turns large files away early, but
 * the loop checks the bound again.
 */
#include "platform/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/secret.hpp"

namespace ostrel {

RegularFileText::~RegularFileText() { wipe_string(text); }

void read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, RegularFileText& out) {
  wipe_string(out.text);
  out.text.clear();
  out.error = 0;
  out.outcome = RegularFileText::Outcome::missing;
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.error = errno;
    out.outcome = out.error == ENOENT ? RegularFileText::Outcome::missing : RegularFileText::Outcome::failed;
    if (out.outcome == RegularFileText::Outcome::missing) out.error = 0;
    return;
  }
  // Every return after the open goes through here, so fd is closed once. The error arrives by
  // value, before close can change errno.
  const auto finish = [&](RegularFileText::Outcome outcome, int error) {
    ::close(fd);
    if (outcome != RegularFileText::Outcome::read) {
      wipe_string(out.text);
      out.text.clear();
    }
    out.outcome = outcome;
    out.error = error;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return finish(RegularFileText::Outcome::failed, errno);
  if (!S_ISREG(st.st_mode))
    return finish(RegularFileText::Outcome::not_regular, S_ISDIR(st.st_mode) ? EISDIR : 0);
  if (st.st_size > static_cast<off_t>(max_bytes)) return finish(RegularFileText::Outcome::too_large, 0);
  // A regular file never blocks; reads go back to the ordinary blocking mode all the same.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string& buf = out.text;
  // The spare byte lets an unchanged file end without growing the buffer: 10 bytes get 11, and the
  // second read returns 0.
  buf.assign(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
  std::size_t len = 0;
  for (;;) {
    if (len > max_bytes) {  // grew while being read
      buf.resize(len);
      return finish(RegularFileText::Outcome::too_large, 0);
    }
    if (len == buf.size()) {
      // Here len <= max_bytes, so the size always grows: with a bound of 10000, 4096 becomes 8192,
      // then 10001. A plain resize could free the old block unzeroed.
      std::string bigger(std::min(buf.size() * 2, max_bytes + 1), '\0');
      std::memcpy(bigger.data(), buf.data(), len);
      wipe_string(buf);
      buf.swap(bigger);
    }
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      buf.resize(len);
      return finish(RegularFileText::Outcome::failed, err);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  buf.resize(len);  // the bytes past the text were never written
  finish(RegularFileText::Outcome::read, 0);
}

}  // namespace ostrel
