// `ostreld run` as a black box: the built executable as a child, its stdout read as it comes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostreld::testing::read_file;
using ostreld::testing::write_file;

// The variable that carries the log filter to the child.
constexpr const char* LOG_FILTER_VAR = "OSTREL_LOG";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A running `ostreld` with its stdout and stderr on pipes.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string binary = OSTRELD_BINARY;
      argv.push_back(binary.data());
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Reads stdout until `count` lines contain `needle`; false when the deadline passes or
  // stdout ends first.
  bool wait_for_lines(std::string_view needle, int count, std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (count_lines(needle) >= count)
        return true;
      if (!pump(deadline))
        return count_lines(needle) >= count;
    }
  }

  // Waits for the exit, draining both pipes; nullopt when the deadline passes.
  std::optional<int> wait_exit(std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    while (Clock::now() < deadline) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return st;
      }
      // Both pipes are at end of stream: the exit is imminent; block briefly on it.
      pollfd none{};
      ::poll(&none, 0, 10);
    }
    return std::nullopt;
  }

 private:
  // Counts complete lines only: a line still being written may not match yet.
  int count_lines(std::string_view needle) const {
    auto end = out_text_.rfind('\n');
    if (end == std::string::npos)
      return 0;
    int n = 0;
    for (const auto& line : split_lines(out_text_.substr(0, end + 1)))
      if (line.find(needle) != std::string::npos)
        ++n;
    return n;
  }

  // One poll round on both pipes. False once both have ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (out_done_ && err_done_)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms)
      return false;
    pollfd fds[2] = {{out_done_ ? -1 : out_, POLLIN, 0}, {err_done_ ? -1 : err_, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r <= 0)
      return r == 0 ? false : true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_done_ : err_done_) = true;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool out_done_ = false;
  bool err_done_ = false;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    data_ = dir_ / "data";
    audit_ = data_ / "audit.jsonl";
    identity_ = dir_ / "identity.pem";
    config_ = dir_ / "config.toml";
    write_config(audit_, "wss://relay.invalid");
  }

  void write_config(const std::filesystem::path& audit, const std::string& relay_url) {
    // The audit directory is part of the data directory, which `run` creates before it needs
    // the audit file... except when a test points the audit log elsewhere.
    std::filesystem::create_directories(data_);
    ASSERT_TRUE(write_file(
        config_, fmt::format("mode = \"userspace\"\n"
                             "relay_url = \"{}\"\n"
                             "heartbeat_interval_secs = 1\n"
                             "auto_update = false\n"
                             "data_dir = \"{}\"\n"
                             "identity_path = \"{}\"\n"
                             "audit_log_path = \"{}\"\n"
                             "max_workspaces = 4\n"
                             "per_ws_cpus = 1\n"
                             "per_ws_mem_bytes = 536870912\n",
                             relay_url, data_.string(), identity_.string(), audit.string())));
  }

  std::vector<std::string> env(std::string filter = "info") const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
            std::string(LOG_FILTER_VAR) + "=" + filter, "NO_COLOR=1"};
  }

  std::vector<std::string> run_args(bool dev = true) const {
    std::vector<std::string> a{"--config", config_.string(), "run"};
    if (dev)
      a.push_back("--dev");
    return a;
  }

  ostreld::testing::TempDir temp_{"ostreld-run"};
  std::filesystem::path dir_ = temp_.path(), data_, audit_, identity_, config_;
};

// Keys of every object, at every depth, in ascending byte order.
bool keys_sorted(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    std::string prev;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !(prev < it.key()))
        return false;
      prev = it.key();
      first = false;
      if (!keys_sorted(it.value()))
        return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (!keys_sorted(e))
        return false;
  }
  return true;
}

TEST_F(RunCommand, DevRunAuthenticatesHeartbeatsAndShutsDownCleanlyOnSigterm) {
  Child child(run_args(), env("info,ostreld::supervisor=debug,ostreld::dev_relay=debug"));
  ASSERT_TRUE(child.wait_for_lines("tunnel up (in-process dev relay)", 1))
      << child.out() << child.err();
  // The DEBUG "heartbeat" line follows each audit append; two of them mean two records.
  ASSERT_TRUE(child.wait_for_lines("ostreld::supervisor: heartbeat daemon=", 2)) << child.out();
  EXPECT_TRUE(child.wait_for_lines("dev relay: heartbeat recorded", 1)) << child.out();

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  auto status = child.wait_exit();
  ASSERT_TRUE(status) << "no exit after SIGTERM\n" << child.out();
  ASSERT_TRUE(WIFEXITED(*status)) << child.out() << child.err();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << child.err();
  EXPECT_NE(child.out().find(" INFO ostreld::supervisor: supervisor shut down cleanly\n"),
            std::string::npos)
      << child.out();
  EXPECT_NE(child.out().find("no identity key on disk; generating an ephemeral dev identity"),
            std::string::npos);
  EXPECT_NE(child.out().find("auto-update disabled (config.auto_update = false)"),
            std::string::npos);
  EXPECT_EQ(read_file(data_ / "ostreld.pid"), std::to_string(child.pid()) + "\n");

  // The daemon id the log announced is the one the audit records carry.
  auto up = child.out().find("tunnel up (in-process dev relay) daemon=");
  ASSERT_NE(up, std::string::npos);
  std::string daemon = child.out().substr(up + 40, 36);

  auto lines = split_lines(read_file(audit_));
  ASSERT_GE(lines.size(), 3u) << read_file(audit_);
  auto auth = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(lines[0].substr(0, 6), "{\"ts\":") << lines[0];
  EXPECT_EQ(auth["action"], "tunnel.auth");
  EXPECT_TRUE(auth["workspace"].is_null());
  EXPECT_EQ(auth["ok"], true);
  EXPECT_EQ(auth["detail"].dump(), R"({"daemon":")" + daemon + R"(","transport":"dev"})");

  int heartbeats = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto rec = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it)
      keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "action", "workspace", "ok", "detail"}));
    ASSERT_EQ(rec["action"], "heartbeat.send") << lines[i];
    ++heartbeats;
    const auto& d = rec["detail"];
    EXPECT_TRUE(keys_sorted(d)) << lines[i];
    std::vector<std::string> dkeys;
    for (auto it = d.begin(); it != d.end(); ++it)
      dkeys.push_back(it.key());
    EXPECT_EQ(dkeys, (std::vector<std::string>{"daemon", "metrics", "org", "status", "tier", "ts",
                                               "version"}));
    EXPECT_EQ(d["daemon"], daemon);
    EXPECT_EQ(d["org"], "unenrolled");
    EXPECT_EQ(d["tier"], "process");
    EXPECT_EQ(d["version"], "0.1.0");
    EXPECT_EQ(d["status"]["state"], "online");
    EXPECT_EQ(d["ts"], rec["ts"]);
    EXPECT_TRUE(rec["workspace"].is_null());
  }
  EXPECT_GE(heartbeats, 2);
}

TEST_F(RunCommand, SecondInstanceIsRefusedAndLeavesThePidFileAlone) {
  Child first(run_args(), env());
  ASSERT_TRUE(first.wait_for_lines("tunnel up (in-process dev relay)", 1))
      << first.out() << first.err();
  std::string pid_line = std::to_string(first.pid()) + "\n";
  ASSERT_EQ(read_file(data_ / "ostreld.pid"), pid_line);

  Child second(run_args(), env());
  auto status = second.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(second.err(), "ostreld: another instance is already running\n");
  EXPECT_EQ(read_file(data_ / "ostreld.pid"), pid_line);

  ::kill(first.pid(), SIGTERM);
  auto first_status = first.wait_exit();
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << first.err();
}

TEST_F(RunCommand, MissingAuditDirectoryFailsStartUpAndReleasesTheLock) {
  write_config(dir_ / "no-such-dir" / "audit.jsonl", "mock://dev");
  Child child(run_args(false), env());
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(child.err(),
            "ostreld: open audit log: io error: No such file or directory (os error 2)\n");
  // The lock had been taken (the pid was written) and is free again.
  EXPECT_EQ(read_file(data_ / "ostreld.pid"), std::to_string(child.pid()) + "\n");
  int fd = ::open((data_ / "ostreld.pid").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_NE(child.out().find("single-instance lock acquired"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("supervisor initialized"), std::string::npos) << child.out();
}

TEST_F(RunCommand, KeyFileReadableByOthersStopsStartUp) {
  ASSERT_TRUE(
      write_file(identity_, "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", 0644));
  Child child(run_args(), env());
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(child.err(),
            "ostreld: load identity: key file permissions too open (want 0600): 644\n");
}

TEST_F(RunCommand, InvalidOverrideIsRefusedBeforeTheLockIsTaken) {
  Child child({"--config", config_.string(), "run", "--relay-url", "http://relay"}, env());
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(
      child.err(),
      "ostreld: config error: relay_url must be ws://, wss://, or mock://, got http://relay\n");
  EXPECT_FALSE(std::filesystem::exists(data_ / "ostreld.pid"));
}

TEST_F(RunCommand, RelayRunWithoutSessionKeepsBackingOff) {
  Child child(run_args(false), env());
  // Whatever ends the relay session here, the first failure is logged with the first delay.
  ASSERT_TRUE(child.wait_for_lines("ERROR ostreld::supervisor: session error; retrying error=", 1))
      << child.out() << child.err();
  auto at = child.out().find("session error; retrying error=");
  auto line_end = child.out().find('\n', at);
  EXPECT_TRUE(child.out().substr(0, line_end).ends_with(" backoff_secs=1")) << child.out();
  EXPECT_NE(
      child.out().find("single-instance lock acquired pidfile=" + (data_ / "ostreld.pid").string()),
      std::string::npos);
  EXPECT_NE(child.out().find("supervisor initialized tier=Process relay=wss://relay.invalid "
                             "mode=Userspace"),
            std::string::npos)
      << child.out();
  EXPECT_NE(child.out().find("auto-update disabled"), std::string::npos);
}

}  // namespace
