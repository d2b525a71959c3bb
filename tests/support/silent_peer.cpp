/*
 * Provides loopback TCP peers that never answer: start() runs a thread that accepts connections,
 * sends an optional greeting once, and reads and drops whatever arrives, while unreachable() makes
 * a listener whose queue is already full and runs no thread. The heap-held State is shared by the
 * owning SilentPeer and the thread through a raw pointer. Counts of accepted and closed
 * connections are guarded by its mutex and announced through its condition variable, on which
 * wait_accepted and wait_left block. Destroying State wakes and joins the thread before any
 * descriptor is closed.
 */
#include "ostreld/testing/silent_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ostreld::testing {

struct SilentPeer::State {
  ~State() {
    if (thread.joinable()) {
      char c = 0;
      (void)!::write(wake[1], &c, 1);
      thread.join();
    }
    for (int fd : held)
      ::close(fd);
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0)
        ::close(fd);
  }

  void run() {
    std::vector<int> conns;
    for (;;) {
      // Slots 0 and 1 are the wake pipe and the listener; connections follow from index 2.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (int fd : conns)
        fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      // Any event on the wake pipe ends the thread before new connections are handled.
      if (fds[0].revents != 0)
        break;
      std::vector<int> open;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        int fd = fds[i].fd;
        if (fds[i].revents == 0) {
          open.push_back(fd);
          continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Data and transient errors keep the connection; 0 (peer closed) or another error closes
        // it and counts it in left.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
          open.push_back(fd);  // what the client sends is read and dropped
          continue;
        }
        ::close(fd);
        std::lock_guard lock(mutex);
        ++left;
        changed.notify_all();
      }
      if ((fds[1].revents & POLLIN) != 0) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (!greeting.empty())
            (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
          open.push_back(fd);
          std::lock_guard lock(mutex);
          ++accepted;
          changed.notify_all();
        }
      }
      conns = std::move(open);
    }
    for (int fd : conns)
      ::close(fd);
  }

  // count is read only while mutex is held; returns false when it has not reached n within
  // timeout.
  bool wait_for(const int& count, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return count >= n; });
  }

  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::string greeting;
  std::vector<int> held;  // the connection that fills the queue of an unreachable listener
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  int accepted = 0;
  int left = 0;
};

namespace {

std::string sys_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

/// A listener on 127.0.0.1 with a port of the system's choosing.
std::expected<void, std::string> listen_on_loopback(int& fd, std::uint16_t& port, int backlog) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(sys_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(sys_error("listen"));
  port = ntohs(addr.sin_port);
  return {};
}

}  // namespace

std::expected<SilentPeer, std::string> SilentPeer::start(std::string greeting) {
  auto state = std::make_unique<State>();
  state->greeting = std::move(greeting);
  // On an early return the State destructor closes whatever was opened; no thread runs yet.
  if (auto ok = listen_on_loopback(state->listener, state->port, 16); !ok)
    return std::unexpected(ok.error());
  if (::pipe2(state->wake, O_CLOEXEC) != 0)
    return std::unexpected(sys_error("pipe"));
  // The thread holds a raw pointer to the State, whose heap address stays fixed when the
  // SilentPeer owning it is moved.
  state->thread = std::thread([s = state.get()] { s->run(); });
  return SilentPeer(std::move(state));
}

std::expected<SilentPeer, std::string> SilentPeer::unreachable() {
  auto state = std::make_unique<State>();
  // A backlog of 0 holds one connection that was not accepted; SYNs past it are dropped.
  if (auto ok = listen_on_loopback(state->listener, state->port, 0); !ok)
    return std::unexpected(ok.error());
  // The filler connects without being accepted and takes the single queue place, so later connects
  // get no answer; it is closed with the State.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0)
    return std::unexpected(sys_error("socket"));
  state->held.push_back(filler);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(state->port);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(sys_error("connect"));
  return SilentPeer(std::move(state));
}

SilentPeer::SilentPeer(std::unique_ptr<State> state) : state_(std::move(state)) {}
SilentPeer::SilentPeer(SilentPeer&&) noexcept = default;
SilentPeer& SilentPeer::operator=(SilentPeer&&) noexcept = default;
SilentPeer::~SilentPeer() = default;

std::uint16_t SilentPeer::port() const {
  return state_->port;
}

bool SilentPeer::wait_accepted(int n, std::chrono::milliseconds timeout) {
  return state_->wait_for(state_->accepted, n, timeout);
}

bool SilentPeer::wait_left(int n, std::chrono::milliseconds timeout) {
  return state_->wait_for(state_->left, n, timeout);
}

}  // namespace ostreld::testing
