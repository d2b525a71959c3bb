// The write-all loop: every byte out through interrupted and partial writes, and the call that
// ends it early (a failure, or the fault hook) reported with what was written before it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ostreld/platform/write_all.hpp"

namespace ostreld::platform {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2]{-1, -1};
};

std::atomic<int> g_interrupts{0};
void count_interrupt(int) {
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(i * 131 % 251);
  return out;
}

TEST(WriteAll, EveryByteGoesOutThroughInterruptedAndPartialWrites) {
  // A handler without SA_RESTART: a signal that lands while the writer blocks on the full pipe
  // ends that write call early, with EINTR or with the part already taken.
  struct sigaction action {};
  action.sa_handler = count_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  Pipe p;
  const std::string data = pattern(8 << 20);
  WriteAllResult result;
  std::atomic<bool> done{false};
  // The writer closes its end when the loop returns, so the reader below reads to the end of
  // the pipe and never waits on an empty pipe whose writer is already done.
  std::thread writer([&] {
    result = write_all(p.fds[1], data);
    p.close_write();
    done.store(true);
  });

  std::string got;
  char buf[10007];  // an odd size, so the reads never line up with the pipe's pages
  ssize_t n = 0;
  do {
    if (!done.load())
      ::pthread_kill(writer.native_handle(), SIGUSR1);
    n = ::read(p.fds[0], buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
  } while (n > 0 || (n < 0 && errno == EINTR));
  const int read_errno = n < 0 ? errno : 0;
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);

  EXPECT_EQ(read_errno, 0) << std::strerror(read_errno);
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.written, data.size());
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
  EXPECT_GT(g_interrupts.load(), 0);
}

TEST(WriteAll, AFailedCallEndsTheLoopWithItsError) {
  struct Case {
    const char* name;
    int fd;
    std::errc error;
  };
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  for (const Case& c : {Case{"no space", full, std::errc::no_space_on_device},
                        Case{"closed descriptor", 1 << 20, std::errc::bad_file_descriptor}}) {
    auto result = write_all(c.fd, "some bytes");
    EXPECT_EQ(result.error, c.error) << c.name << ": " << result.error.message();
    EXPECT_EQ(result.written, 0u) << c.name;
  }
  ::close(full);
}

TEST(WriteAll, TheHookRunsBeforeEachCallAndItsErrorEndsTheLoop) {
  Pipe p;
  int calls = 0;
  auto ok = write_all(p.fds[1], "abc", [&] {
    ++calls;
    return std::error_code{};
  });
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.written, 3u);
  EXPECT_EQ(calls, 1);

  auto failed =
      write_all(p.fds[1], "def", [] { return std::make_error_code(std::errc::io_error); });
  EXPECT_EQ(failed.error, std::errc::io_error);
  EXPECT_EQ(failed.written, 0u);

  calls = 0;
  auto empty = write_all(p.fds[1], "", [&] {
    ++calls;
    return std::make_error_code(std::errc::io_error);
  });
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(calls, 0);  // nothing to write: no call, so no hook either

  p.close_write();
  char buf[8];
  EXPECT_EQ(::read(p.fds[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string_view(buf, 3), "abc");
}

}  // namespace
}  // namespace ostreld::platform
