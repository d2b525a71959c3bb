/*
 * Implements the platform calls with POSIX functions and Linux's /proc. Most are thin wrappers
 * that turn errno into generic-category error codes. process_startup changes process-wide state:
 * the standard descriptors and the SIGPIPE disposition.
 */
#include "ostreld/platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ostreld::platform {

void process_startup() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only for a closed descriptor, so open ones are left alone; 0, 1 and
    // 2 are filled in that order.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is `fd` itself.
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // If open picked another number, dup2 moves it onto fd; a failed open leaves fd closed.
      if (opened != -1 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // An ignored disposition survives exec, which is why spawn_process resets every signal to its
  // default in the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<unsigned> online_processors() noexcept {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on error; a count of 0 is treated the same.
  if (n < 1)
    return std::nullopt;
  return static_cast<unsigned>(n);
}

std::error_code fill_random(std::span<std::byte> out) noexcept {
  while (!out.empty()) {
    // getentropy accepts at most 256 bytes per call, so 600 bytes take calls of 256, 256 and 88.
    std::size_t step = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), step) != 0)
      return {errno, std::generic_category()};
    out = out.subspan(step);
  }
  return {};
}

bool is_terminal(int fd) noexcept {
  return ::isatty(fd) == 1;
}

std::uint32_t effective_uid() noexcept {
  return static_cast<std::uint32_t>(::geteuid());
}

std::optional<std::string> env_var(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr)
    return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // A null environ yields an empty list; an entry without '=' becomes a name with an empty value.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(std::string(entry), std::string());
    else
      out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::error_code full_fsync(int fd) noexcept {
  if (::fsync(fd) != 0)
    return {errno, std::generic_category()};
  return {};
}

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::error_code ec;
  // read_symlink returns the link's target text, which may name a file that has since been renamed
  // or removed.
  auto p = std::filesystem::read_symlink(running_executable_link(), ec);
  if (ec)
    return std::unexpected(ec);
  return p;
}

std::filesystem::path running_executable_link() {
  return "/proc/self/exe";
}

}  // namespace ostreld::platform
