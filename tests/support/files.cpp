/*
 * File helpers for tests built on raw POSIX calls. read_file returns the whole content, or empty
 * text when the file cannot be opened. write_file creates or truncates a file and can set its
 * mode, and mode_of reports the permission bits.
 */
#include "ostreld/testing/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostreld::testing {

// Retries on EINTR; any other read error ends the loop and keeps what was read so far.
std::string read_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fd);
  return out;
}

// The mode is set with fchmod after writing, so it is exact regardless of umask, which would
// otherwise mask the 0666 creation mode.
bool write_file(const std::filesystem::path& path, std::string_view text,
                std::optional<mode_t> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      ok = false;
  }
  if (ok && mode)
    ok = ::fchmod(fd, *mode) == 0;
  // A stub written here may be run next: the descriptor must be closed before that.
  return ::close(fd) == 0 && ok;
}

std::optional<mode_t> mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

}  // namespace ostreld::testing
