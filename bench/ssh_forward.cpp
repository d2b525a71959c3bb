/*
 * Sets up an OpenSSH local port forward on loopback for the benchmark. It finds ssh, ssh-keygen
 * and sshd, makes a host key and a user key in `dir`, writes an sshd configuration, an authorized
 * keys file and a known_hosts file that pins the new host key, then starts sshd on one free port
 * and `ssh -L` from a second free port to the target. Each child goes through start_until, which
 * waits a bounded time for a ready line on its standard error, so the function returns only once
 * the forward listens. Any failure returns nullopt with the reason in `why`.
 */
#include "ssh_forward.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostreld/testing/files.hpp"

namespace ostreld::bench {

namespace fs = std::filesystem;

namespace {

// Bounds each wait for a child's ready line.
constexpr auto START_WAIT = std::chrono::seconds(20);

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for a socket bound to 0).
std::uint16_t free_port() {
  // Returns 0 when no socket can be made or bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The program `name` on `PATH`, or in the system's sbin directories (sshd is there, and must
// be started by its absolute path).
std::optional<fs::path> find_program(const std::string& name) {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    const std::string all = path;
    // Splits PATH on colons and skips empty entries. For "/bin::/usr/bin" it yields /bin and
    // /usr/bin. The last entry ends where find returns npos, which is clamped to the size, and
    // `at` then passes the end.
    for (std::size_t at = 0; at <= all.size();) {
      const std::size_t end = std::min(all.find(':', at), all.size());
      if (end > at)
        dirs.emplace_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  // These are searched after PATH, so a match on PATH wins.
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const auto& dir : dirs)
    if (::access((dir / name).c_str(), X_OK) == 0)
      return dir / name;
  return std::nullopt;
}

// `argv` with the small environment of the test programs and no input.
testing::ChildSpec spec(std::vector<std::string> argv) {
  return {.argv = std::move(argv),
          .env = testing::base_env(),
          .stdin_data = std::nullopt,
          .work_dir = {},
          .own_process_group = false};
}

// Starts `argv` and waits until its standard error has a line with `ready`; nullopt with the
// reason (`failed` and what it wrote) in `why`.
std::optional<testing::Child> start_until(std::vector<std::string> argv, std::string_view ready,
                                          const std::string& failed, std::string& why) {
  auto child = testing::Child::start(spec(std::move(argv)));
  if (!child) {
    why = child.error();
    return std::nullopt;
  }
  // On a timeout, `why` gets what the child wrote to standard error so far, which usually tells
  // why it did not start.
  if (!child->wait_for_line(testing::Stream::Err, ready, START_WAIT)) {
    why = failed + ": " + child->output(testing::Stream::Err);
    return std::nullopt;
  }
  return std::move(*child);
}

bool keygen(const fs::path& program, const fs::path& key, std::string& why) {
  // Writes the private key to `key` and the public key to `key`.pub, both read back below.
  const auto r = testing::run_child(spec({program.string(), "-q", "-t", "ed25519", "-N", "", "-C",
                                          "ostreld-bench", "-f", key.string()}));
  if (r.exit_code == 0)
    return true;
  why = "ssh-keygen failed: " + r.describe();
  return false;
}

// Removes trailing line ends so the public key fits on one line of known_hosts.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

std::optional<SshForward> start_ssh_forward(const fs::path& dir, std::uint16_t target,
                                            std::string& why) {
  const auto sshd_program = find_program("sshd");
  const auto ssh_program = find_program("ssh");
  const auto keygen_program = find_program("ssh-keygen");
  if (!sshd_program || !ssh_program || !keygen_program) {
    why = "OpenSSH (ssh, ssh-keygen and sshd) is not installed";
    return std::nullopt;
  }
  // Started by root, sshd wants its privilege-separation directory, which the system's service
  // makes at its start.
  if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    why = "cannot make /run/sshd";
    return std::nullopt;
  }
  // The login name ssh connects as; sshd checks it against the authorized_keys written below.
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) {
    why = "no user name for this process";
    return std::nullopt;
  }
  const fs::path host_key = dir / "host_key";
  const fs::path user_key = dir / "user_key";
  if (!keygen(*keygen_program, host_key, why) || !keygen(*keygen_program, user_key, why))
    return std::nullopt;
  // Both ports are picked before either process starts.
  const std::uint16_t sshd_port = free_port();
  const std::uint16_t local_port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(sshd_port);
  // sshd takes only the user key from our own authorized_keys. StrictModes is off so that the
  // permissions of the scratch directory do not block that file. The cipher matches the one ssh
  // requests below.
  const std::string config = "ListenAddress " + listen + "\nHostKey " + host_key.string() +
                             "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                             "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "UsePAM no\nStrictModes no\nPidFile none\n"
                             "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                             "Ciphers aes128-gcm@openssh.com\nLogLevel INFO\n";
  const std::string host_pub = trimmed(testing::read_file(host_key.string() + ".pub"));
  if (!testing::write_file(dir / "sshd_config", config) ||
      !testing::write_file(dir / "authorized_keys",
                           testing::read_file(user_key.string() + ".pub")) ||
      !testing::write_file(dir / "known_hosts",
                           "[127.0.0.1]:" + std::to_string(sshd_port) + " " + host_pub + "\n")) {
    why = "cannot write the ssh files in " + dir.string();
    return std::nullopt;
  }
  auto sshd =
      start_until({sshd_program->string(), "-D", "-e", "-f", (dir / "sshd_config").string()},
                  "Server listening on", "sshd did not listen", why);
  if (!sshd)
    return std::nullopt;
  const std::string forward =
      "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(target);
  const std::vector<std::string> options = {"IdentitiesOnly=yes",
                                            "BatchMode=yes",
                                            "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                                            "GlobalKnownHostsFile=/dev/null",
                                            "StrictHostKeyChecking=yes",
                                            "ExitOnForwardFailure=yes",
                                            "Compression=no"};
  // -F /dev/null ignores any user configuration. -v is needed for the ready line to appear on
  // standard error, and -N runs no remote command.
  std::vector<std::string> argv = {ssh_program->string(), "-v", "-N", "-F", "/dev/null", "-i",
                                   user_key.string()};
  for (const auto& option : options) {
    argv.emplace_back("-o");
    argv.push_back(option);
  }
  argv.insert(argv.end(), {"-c", "aes128-gcm@openssh.com", "-p", std::to_string(sshd_port), "-L",
                           forward, std::string(user->pw_name) + "@127.0.0.1"});
  // The forward listens once the login is through; then the session begins.
  auto ssh =
      start_until(std::move(argv), "Entering interactive session", "ssh did not forward", why);
  if (!ssh)
    return std::nullopt;
  // The returned port is the local end of the forward, not sshd's.
  return SshForward{std::move(*sshd), std::move(*ssh), local_port};
}

}  // namespace ostreld::bench
