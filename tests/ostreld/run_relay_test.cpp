// `ostreld run` against the Go test relay over ws:// on 127.0.0.1: the session handshake,
// heartbeats, workspaces opened and closed on the relay's command as real `python3 -m
// http.server` processes, data streams proxied to them, reconnects and shutdown. Assertions
// are on what the relay receives, the audit file, the log and /proc.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostreld/core/identity.hpp"
#include "ostreld/testing/child.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostreld::testing::Child;
using ostreld::testing::ChildSpec;
using ostreld::testing::Stream;

constexpr auto kWait = 20s;
constexpr std::string_view kDaemonId = "3b2e7c1d-8a4f-4c6b-9e0d-1f2a3b4c5d6e";
constexpr std::string_view kWorkspaceA = "a0000000-0000-4000-8000-00000000000a";
constexpr std::string_view kWorkspaceB = "b0000000-0000-4000-8000-00000000000b";
constexpr std::string_view kWorkspaceC = "c0000000-0000-4000-8000-00000000000c";

// The Go relay as a child process: commands on its standard input, events on its standard
// output.
class GoRelay {
 public:
  GoRelay() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string program = std::string(OSTRELD_PEERS_DIR) + "/relay";
      char* argv[] = {program.data(), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (auto line = next_line_with("LISTEN ws "))
      addr_ = line->substr(10);
  }
  ~GoRelay() {
    close(in_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  GoRelay(const GoRelay&) = delete;
  GoRelay& operator=(const GoRelay&) = delete;

  bool started() const { return !addr_.empty(); }
  std::string url() const { return fmt::format("ws://{}/tunnel", addr_); }

  /// Sends one command; true once the relay acknowledged it.
  bool command(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return false;
    std::string name = line.substr(0, line.find(' '));
    auto ack = next_line_with_any({"OK " + name, "ERR " + name});
    if (!ack || !ack->starts_with("OK ")) {
      ADD_FAILURE() << "relay refused `" << line << "`: " << ack.value_or("(no answer)");
      return false;
    }
    return true;
  }

  /// The next line "EVENT <prefix>...", waiting up to `wait`; other lines stay for later.
  std::optional<std::string> event(std::string_view prefix,
                                   std::chrono::milliseconds wait = kWait) {
    return next_line_with(fmt::format("EVENT {}", prefix), wait);
  }

  /// The next line starting with any of "EVENT <prefix>", in arrival order.
  std::optional<std::string> event_any(std::vector<std::string> prefixes,
                                       std::chrono::milliseconds wait = kWait) {
    for (auto& p : prefixes)
      p = "EVENT " + p;
    return next_line_matching(
        [&](const std::string& l) {
          return std::any_of(prefixes.begin(), prefixes.end(),
                             [&](const std::string& p) { return l.starts_with(p); });
        },
        wait);
  }

  /// The next control frame whose payload has `"op":"<op>"`, as its JSON payload.
  std::optional<nlohmann::json> control(std::string_view op, std::chrono::milliseconds wait = kWait,
                                        std::int64_t* ms = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string needle = fmt::format("\"op\":\"{}\"", op);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      auto line = next_line_matching(
          [&](const std::string& l) {
            return l.starts_with("EVENT ctl ") && l.find(needle) != std::string::npos;
          },
          left);
      if (!line)
        return std::nullopt;
      // EVENT ctl <kind> <stream> <ms> <payload>
      std::istringstream in(*line);
      std::string ev, tag, kind, stream;
      std::int64_t when = 0;
      in >> ev >> tag >> kind >> stream >> when;
      if (kind != "event" || stream != "0")
        ADD_FAILURE() << "control frame not an event on stream 0: " << *line;
      std::string payload;
      std::getline(in >> std::ws, payload);
      if (ms != nullptr)
        *ms = when;
      return nlohmann::json::parse(payload, nullptr, false);
    }
  }

  /// Every line received so far (and not taken) that starts with "EVENT <prefix>".
  std::vector<std::string> pending(std::string_view prefix) {
    pump(0ms);
    std::vector<std::string> out;
    std::string full = fmt::format("EVENT {}", prefix);
    for (auto& l : lines_)
      if (l.starts_with(full))
        out.push_back(l);
    return out;
  }

 private:
  template <class Pred>
  std::optional<std::string> next_line_matching(Pred pred, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          std::string line = *it;
          lines_.erase(it);
          return line;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left))
        return std::nullopt;
    }
  }
  std::optional<std::string> next_line_with(std::string prefix,
                                            std::chrono::milliseconds wait = kWait) {
    return next_line_matching([&](const std::string& l) { return l.starts_with(prefix); }, wait);
  }
  std::optional<std::string> next_line_with_any(std::vector<std::string> prefixes) {
    return next_line_matching(
        [&](const std::string& l) {
          return std::any_of(prefixes.begin(), prefixes.end(),
                             [&](const std::string& p) { return l.starts_with(p); });
        },
        kWait);
  }
  // Reads what is available within `wait`; false when nothing came.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return false;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string addr_;
  std::string partial_;
  std::deque<std::string> lines_;
};

// One frame a data stream delivered to the relay: "EVENT dframe <name> <kind> <stream> <len>".
struct DataFrame {
  std::string kind;
  std::uint32_t stream = 0;
  std::size_t length = 0;
};

std::optional<DataFrame> parse_dframe(const std::string& line) {
  std::istringstream in(line);
  std::string ev, tag, name;
  DataFrame f;
  if (!(in >> ev >> tag >> name >> f.kind >> f.stream >> f.length))
    return std::nullopt;
  return f;
}

// The whole file, or what could be read of it: /proc entries vanish while they are read.
std::string read_file(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<nlohmann::json> audit_records(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::size_t count_audit(const std::vector<nlohmann::json>& records, std::string_view action,
                        std::optional<std::string_view> workspace = std::nullopt) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) {
    return r.value("action", "") == action &&
           (!workspace || (r["workspace"].is_string() && r["workspace"] == *workspace));
  }));
}

// The processes whose parent is `pid`, from /proc.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream in(stat.substr(close + 2));
    char state;
    int ppid = 0;
    if (in >> state >> ppid && ppid == pid && state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

bool process_alive(int pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Waits, bounded, until `done` holds; the processes it looks at change on their own schedule,
// with nothing to wait on but /proc.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds wait = kWait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct DaemonOptions {
  std::uint32_t max_workspaces = 4;
  bool enrolled = true;
  std::string script = "control";
  // Sanitizer settings added for the daemon: a small quarantine makes its resident size track
  // live memory, and leak checking at exit is off where the test ends it by signal (the
  // session's abandoned tasks are dropped with the runtime).
  std::string asan_extra;
};

// A relay, an enrolled configuration with a generated identity, and `ostreld run` on them.
class RunRelay : public ::testing::Test {
 protected:
  void start(DaemonOptions options = {}) {
    ASSERT_TRUE(relay_.started());
    ASSERT_TRUE(relay_.command("script " + options.script));
    dir_ = fs::temp_directory_path() / fmt::format("ostreld-run-relay-{}-{}", getpid(), serial_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    auto identity = ostreld::core::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(identity->save(dir_ / "identity.pem").has_value());
    std::string config = fmt::format(
        "{}mode = \"userspace\"\n"
        "relay_url = \"{}\"\n"
        "heartbeat_interval_secs = 1\n"
        "auto_update = false\n"
        "data_dir = \"{}\"\n"
        "identity_path = \"{}\"\n"
        "audit_log_path = \"{}\"\n"
        "max_workspaces = {}\n"
        "per_ws_cpus = 1\n"
        "per_ws_mem_bytes = 536870912\n",
        options.enrolled ? fmt::format("org = \"org-conf\"\ndaemon_id = \"{}\"\n", kDaemonId) : "",
        relay_.url(), (dir_ / "data").string(), (dir_ / "identity.pem").string(),
        audit_path().string(), options.max_workspaces);
    std::ofstream(dir_ / "config.toml") << config;
    auto env = ostreld::testing::base_env();
    env = ostreld::testing::with_env(env, "NO_COLOR", "1");
    env = ostreld::testing::with_env(env, "OSTREL_LOG", "debug");
    if (!options.asan_extra.empty()) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      env = ostreld::testing::with_env(
          env, "ASAN_OPTIONS",
          (asan != nullptr ? std::string(asan) + ":" : "") + options.asan_extra);
    }
    auto child = Child::start(ChildSpec{
        .argv = {OSTRELD_BINARY, "--config", (dir_ / "config.toml").string(), "run"},
        .env = env,
        .stdin_data = std::nullopt,
        .work_dir = {},
        .own_process_group = false,
    });
    ASSERT_TRUE(child.has_value()) << child.error();
    daemon_.emplace(std::move(*child));
  }

  void TearDown() override {
    if (daemon_ && HasFailure())
      std::cerr << "daemon output:\n"
                << daemon_->output(Stream::Out) << daemon_->output(Stream::Err);
    if (daemon_) {
      daemon_->signal(SIGKILL);
      daemon_->wait(5s);
    }
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  fs::path audit_path() const { return dir_ / "data" / "audit.jsonl"; }
  fs::path workspace_dir(std::string_view id) const { return dir_ / "data" / "workspaces" / id; }

  std::optional<std::string> log_line(std::string_view needle,
                                      std::chrono::milliseconds wait = kWait) {
    return daemon_->wait_for_line(Stream::Out, needle, wait);
  }
  std::size_t log_count(std::string_view needle) const {
    std::string out = daemon_->output(Stream::Out);
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
      ++n;
    return n;
  }

  void send_control(const std::string& json) { ASSERT_TRUE(relay_.command("ctl event 0 " + json)); }

  // Opens `workspace` and returns the acknowledgement.
  nlohmann::json open_workspace(std::string_view workspace) {
    send_control(fmt::format(R"({{"op":"open_workspace","workspace":"{}"}})", workspace));
    auto ack = relay_.control("workspace_opened");
    EXPECT_TRUE(ack.has_value()) << "no acknowledgement for " << workspace;
    if (ack) {
      EXPECT_EQ((*ack)["workspace"], workspace);
    }
    return ack.value_or(nlohmann::json());
  }

  // Opens data stream `name` with an Open frame of `number` for `workspace` and `channel`.
  void open_stream(const std::string& name, std::uint32_t number, std::string_view workspace,
                   std::string_view channel) {
    ASSERT_TRUE(relay_.command(fmt::format(R"(open {} open {} {{"workspace":"{}","channel":"{}"}})",
                                           name, number, workspace, channel)));
  }

  // Every frame stream `name` delivers until it ends; the end line goes to `end`.
  std::vector<DataFrame> frames_until_end(const std::string& name, std::string* end = nullptr) {
    std::vector<DataFrame> frames;
    for (;;) {
      auto line =
          relay_.event_any({fmt::format("dframe {} ", name), fmt::format("dend {} ", name)});
      if (!line) {
        ADD_FAILURE() << "stream " << name << " did not end";
        return frames;
      }
      if (line->starts_with("EVENT dend ")) {
        if (end)
          *end = *line;
        return frames;
      }
      if (auto f = parse_dframe(*line))
        frames.push_back(*f);
    }
  }

  // An HTTP/1.0 GET of `path` over a fresh "http" stream; retried while the workspace's server
  // is not listening yet (the daemon then drops the stream without a frame). The raw reply.
  std::string http_get(const std::string& name, std::uint32_t number, std::string_view workspace,
                       std::string_view path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string stream = fmt::format("{}-{}", name, attempt);
      open_stream(stream, number, workspace, "http");
      EXPECT_TRUE(
          relay_.command(fmt::format(R"(send {} data "GET {} HTTP/1.0\r\n\r\n")", stream, path)));
      auto first = relay_.event_any(
          {fmt::format("dframe {} close", stream), fmt::format("dend {} ", stream)});
      if (!first || first->starts_with("EVENT dend ")) {
        // Refused: the server is not listening yet and the stream ended without a frame.
        EXPECT_TRUE(first.has_value()) << "stream " << stream << " neither answered nor ended";
        std::this_thread::sleep_for(50ms);
        continue;
      }
      EXPECT_TRUE(relay_.command(fmt::format("send {} close \"\"", stream)));
      auto reply_path = dir_ / (stream + ".reply");
      EXPECT_TRUE(relay_.command(fmt::format("save {} {}", stream, reply_path.string())));
      last_stream_ = stream;
      return read_file(reply_path);
    }
    ADD_FAILURE() << "workspace server never answered";
    return {};
  }

  GoRelay relay_;
  std::optional<Child> daemon_;
  fs::path dir_;
  std::string last_stream_;
  static inline int serial_ = 0;
};

TEST_F(RunRelay, AuthenticatesAuditsAndSendsHeartbeatsOnePeriodApart) {
  start();
  auto hello = relay_.event("hello ");
  ASSERT_TRUE(hello.has_value());
  EXPECT_NE(hello->find(kDaemonId), std::string::npos) << *hello;
  EXPECT_TRUE(relay_.event("response true").has_value());
  ASSERT_TRUE(relay_.event(fmt::format("control-open {}", kDaemonId)).has_value());
  auto up = log_line("tunnel up (session handshake)");
  ASSERT_TRUE(up.has_value());
  EXPECT_NE(up->find(fmt::format("daemon={} org=org-test relay={}", kDaemonId, relay_.url())),
            std::string::npos)
      << *up;

  std::vector<std::int64_t> at;
  for (int i = 0; i < 3; ++i) {
    std::int64_t ms = 0;
    auto beat = relay_.control("heartbeat", 5s, &ms);
    ASSERT_TRUE(beat.has_value()) << "heartbeat " << i;
    EXPECT_EQ((*beat)["daemon"], kDaemonId);
    EXPECT_EQ((*beat)["org"], "org-conf");
    EXPECT_EQ((*beat)["version"], "0.1.0");
    EXPECT_EQ((*beat)["tier"], "process");
    EXPECT_EQ((*beat)["status"], nlohmann::json({{"state", "online"}}));
    EXPECT_EQ((*beat)["metrics"],
              nlohmann::json::parse(R"({"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,)"
                                    R"("disk_free_bytes":0,"running_workspaces":0})"));
    EXPECT_GT((*beat)["ts"].get<std::int64_t>(), 1'700'000'000);
    at.push_back(ms);
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 800) << "heartbeats " << i - 1 << " and " << i;
    EXPECT_LE(at[i] - at[i - 1], 1300) << "heartbeats " << i - 1 << " and " << i;
  }

  auto records = audit_records(audit_path());
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0]["action"], "tunnel.auth");
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[0]["detail"],
            nlohmann::json({{"daemon", std::string(kDaemonId)}, {"transport", "wss"}}));
}

TEST_F(RunRelay, ServesTheWorkspaceDirectoryThroughTheTunnelByteForByte) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  auto ack = open_workspace(kWorkspaceA);
  EXPECT_EQ(ack, nlohmann::json::parse(fmt::format(
                     R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", kWorkspaceA)));
  auto opened = log_line("workspace opened on relay request");
  ASSERT_TRUE(opened.has_value());
  EXPECT_NE(opened->find("tier=Process"), std::string::npos) << *opened;

  // The server runs in its work directory: what is written there is what it lists and serves.
  ASSERT_TRUE(fs::is_directory(workspace_dir(kWorkspaceA)));
  std::ofstream(workspace_dir(kWorkspaceA) / "hello.txt") << "hello from the workspace\n";
  std::string big(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big)
    c = static_cast<char>(rng());
  std::ofstream(workspace_dir(kWorkspaceA) / "big.bin", std::ios::binary) << big;

  std::string listing = http_get("list", 77, kWorkspaceA, "/");
  EXPECT_TRUE(listing.starts_with("HTTP/1.0 200")) << listing.substr(0, 200);
  EXPECT_NE(listing.find("Directory listing for /"), std::string::npos);
  EXPECT_NE(listing.find("hello.txt"), std::string::npos);
  EXPECT_NE(listing.find("big.bin"), std::string::npos);

  std::string reply = http_get("big", 0x7fff0001, kWorkspaceA, "/big.bin");
  auto body_at = reply.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_NE(reply.substr(0, body_at).find("Content-Length: 1048576"), std::string::npos);
  EXPECT_TRUE(reply.substr(body_at + 4) == big) << "body differs from the file";

  // Every frame of the transfer carried the Open frame's number; no payload beyond the buffer.
  std::string end;
  auto frames = frames_until_end(last_stream_, &end);
  for (auto& f : frames) {
    EXPECT_EQ(f.stream, 0x7fff0001u);
    EXPECT_LE(f.length, 16384u);
  }
  auto records = audit_records(audit_path());
  EXPECT_EQ(count_audit(records, "workspace.open", kWorkspaceA), 1u);
}

TEST_F(RunRelay, RefusesUnknownStreamsAndMessagesWithoutEndingTheSession) {
  start({.max_workspaces = 1});
  ASSERT_TRUE(relay_.event("control-open ").has_value());

  // Health needs no workspace: one data frame, then the stream is released without a close.
  open_stream("health", 41, kWorkspaceC, "health");
  auto health = relay_.event("dframe health ");
  ASSERT_TRUE(health.has_value());
  auto hf = parse_dframe(*health);
  ASSERT_TRUE(hf.has_value());
  EXPECT_EQ(hf->kind, "data");
  EXPECT_EQ(hf->stream, 41u);
  ASSERT_TRUE(relay_.event("dend health ").has_value());
  EXPECT_TRUE(relay_.pending("dframe health ").empty());
  ASSERT_TRUE(relay_.command("save health " + (dir_ / "health.json").string()));
  auto reply = nlohmann::json::parse(read_file(dir_ / "health.json"), nullptr, false);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["version"], "0.1.0");
  EXPECT_LE(reply["uptime_secs"].get<std::uint64_t>(), 60u);

  struct Refusal {
    std::string name;
    std::string channel;
    std::string log;
  };
  for (const Refusal& r : {Refusal{"ws", "ws", "data stream for unknown/closed workspace; closing"},
                           Refusal{"gopher", "gopher", "unknown data channel; closing"},
                           Refusal{"caps", "HTTP", "unknown data channel; closing channel=HTTP"}}) {
    open_stream(r.name, 9, kWorkspaceC, r.channel);
    auto close = relay_.event(fmt::format("dframe {} ", r.name));
    ASSERT_TRUE(close.has_value()) << r.name;
    auto f = parse_dframe(*close);
    EXPECT_EQ(f->kind, "close") << r.name;
    EXPECT_EQ(f->stream, 9u) << r.name;
    EXPECT_EQ(f->length, 0u) << r.name;
    ASSERT_TRUE(relay_.event(fmt::format("dend {} ", r.name)).has_value()) << r.name;
    EXPECT_TRUE(relay_.pending(fmt::format("dframe {} ", r.name)).empty()) << r.name;
    EXPECT_TRUE(log_line(r.log).has_value()) << r.log;
  }

  // Streams that do not open properly are dropped with a WARN and no frame.
  ASSERT_TRUE(relay_.command(R"(open notopen data 5 hello)"));
  ASSERT_TRUE(relay_.event("dend notopen ").has_value());
  EXPECT_TRUE(
      log_line(
          "data stream handler error error=data stream did not open with an Open frame (got Data)")
          .has_value());
  ASSERT_TRUE(
      relay_.command(fmt::format(R"(open nochannel open 5 {{"workspace":"{}"}})", kWorkspaceC)));
  ASSERT_TRUE(relay_.event("dend nochannel ").has_value());
  EXPECT_TRUE(log_line("data stream handler error error=decode OpenStream").has_value());
  EXPECT_TRUE(relay_.pending("dframe notopen ").empty());
  EXPECT_TRUE(relay_.pending("dframe nochannel ").empty());

  // Control messages that are not for the daemon, or not messages at all, are skipped.
  send_control("not json");
  EXPECT_TRUE(log_line("control dispatch failed error=decode relay control message").has_value());
  send_control(
      fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", kWorkspaceC));
  EXPECT_TRUE(log_line("ignoring unexpected daemon->relay message from relay op=workspace_opened")
                  .has_value());
  send_control(R"({"op":"ping","ts":12345})");
  EXPECT_TRUE(log_line("control-stream ping from relay ts=12345").has_value());
  send_control(fmt::format(R"({{"op":"close_workspace","workspace":"{}"}})", kWorkspaceC));
  EXPECT_TRUE(log_line("close for unknown/closed workspace; no-op").has_value());
  // A frame of kind data on another stream number is a control message all the same.
  ASSERT_TRUE(relay_.command(
      fmt::format(R"(ctl data 7 {{"op":"open_workspace","workspace":"{}"}})", kWorkspaceA)));
  auto first = relay_.control("workspace_opened");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["ok"], true);

  // A second open of the same workspace is answered ok at once; another id meets the cap.
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  auto refused = open_workspace(kWorkspaceB);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "workspace cap reached");
  EXPECT_TRUE(
      log_line(fmt::format("workspace cap reached; refusing open workspace={} cap=1", kWorkspaceB))
          .has_value());

  // None of this answered a ping or wrote more than the one open record.
  EXPECT_TRUE(relay_.pending("ctl ").size() ==
              static_cast<std::size_t>(std::ranges::count_if(relay_.pending("ctl "), [](auto& l) {
                return l.find("\"op\":\"heartbeat\"") != std::string::npos;
              })));
  auto records = audit_records(audit_path());
  EXPECT_EQ(count_audit(records, "workspace.open", kWorkspaceA), 1u);
  EXPECT_EQ(count_audit(records, "workspace.open", kWorkspaceB), 0u);
  EXPECT_EQ(count_audit(records, "workspace.close"), 0u);
  EXPECT_EQ(children_of(daemon_->pid()).size(), 1u);
}

TEST_F(RunRelay, HalfClosesTravelBothWays) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  std::ofstream(workspace_dir(kWorkspaceA) / "hello.txt") << "half closed\n";
  (void)http_get("warm", 3, kWorkspaceA, "/hello.txt");

  // The relay's Close ends the server's input: a request without its blank line is answered
  // only because the server sees the end of its input, and the reply still travels back.
  open_stream("half", 21, kWorkspaceA, "http");
  ASSERT_TRUE(relay_.command(R"(send half data "GET /hello.txt HTTP/1.0\r\n")"));
  ASSERT_TRUE(relay_.command(R"(send half close "")"));
  std::string end;
  auto frames = frames_until_end("half", &end);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, "close");
  EXPECT_EQ(std::ranges::count_if(frames, [](auto& f) { return f.kind == "close"; }), 1);
  ASSERT_TRUE(relay_.command("save half " + (dir_ / "half.reply").string()));
  std::string reply = read_file(dir_ / "half.reply");
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply.substr(0, 100);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhalf closed\n")) << reply;

  // The server's end of output reaches the relay as one Close frame, and the stream stays up
  // for the relay's frames until the relay closes it too.
  open_stream("other", 22, kWorkspaceA, "http");
  ASSERT_TRUE(relay_.command(R"(send other data "GET /hello.txt HTTP/1.0\r\n\r\n")"));
  ASSERT_TRUE(relay_.event("dframe other close").has_value());
  EXPECT_TRUE(relay_.pending("dend other ").empty());
  ASSERT_TRUE(relay_.command(R"(send other data "late bytes")"));
  ASSERT_TRUE(relay_.command(R"(send other close "")"));
  frames = frames_until_end("other", &end);
  EXPECT_EQ(std::ranges::count_if(frames, [](auto& f) { return f.kind == "close"; }), 0)
      << "a second close frame";
}

TEST_F(RunRelay, CloseWorkspaceEndsItsProcessAndIsAudited) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  (void)http_get("probe", 3, kWorkspaceA, "/");
  auto kids = children_of(daemon_->pid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_NE(read_file(fmt::format("/proc/{}/cmdline", kids[0])).find("http.server"),
            std::string::npos);

  send_control(fmt::format(R"({{"op":"close_workspace","workspace":"{}"}})", kWorkspaceA));
  ASSERT_TRUE(log_line(fmt::format("workspace closed on relay request workspace={}", kWorkspaceA))
                  .has_value());
  EXPECT_FALSE(process_alive(kids[0]));
  EXPECT_TRUE(children_of(daemon_->pid()).empty());
  auto records = audit_records(audit_path());
  ASSERT_EQ(count_audit(records, "workspace.close", kWorkspaceA), 1u);
  auto close =
      std::ranges::find_if(records, [](auto& r) { return r["action"] == "workspace.close"; });
  EXPECT_EQ((*close)["ok"], true);
  EXPECT_EQ((*close)["detail"], nlohmann::json({{"reason", nullptr}}));

  // A data stream for the closed workspace is refused.
  open_stream("after", 4, kWorkspaceA, "http");
  auto f = relay_.event("dframe after ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(parse_dframe(*f)->kind, "close");
}

TEST_F(RunRelay, ControlStreamEndStopsTheWorkspacesAndTheNextSessionStartsEmpty) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  EXPECT_EQ(open_workspace(kWorkspaceB)["ok"], true);
  ASSERT_TRUE(eventually([&] { return children_of(daemon_->pid()).size() == 2; }));
  auto kids = children_of(daemon_->pid());

  ASSERT_TRUE(relay_.command("ctl-close"));
  EXPECT_TRUE(log_line("relay closed the control stream").has_value());
  EXPECT_TRUE(log_line("tunnel down; reconnecting backoff_secs=1").has_value());
  for (int pid : kids)
    EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_TRUE(children_of(daemon_->pid()).empty());

  // The daemon comes back after the delay with a new session and an empty table.
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  open_stream("stale", 8, kWorkspaceA, "ws");
  auto f = relay_.event("dframe stale ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(parse_dframe(*f)->kind, "close");
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  auto records = audit_records(audit_path());
  EXPECT_EQ(count_audit(records, "tunnel.auth"), 2u);
  EXPECT_EQ(count_audit(records, "workspace.open", kWorkspaceA), 2u);
  // The session end itself writes no close records.
  EXPECT_EQ(count_audit(records, "workspace.close"), 0u);
}

TEST_F(RunRelay, SigtermDuringASessionExitsCleanlyWithoutWorkspaceProcesses) {
  start({.asan_extra = "detect_leaks=0"});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  ASSERT_TRUE(eventually([&] { return children_of(daemon_->pid()).size() == 1; }));
  int workspace_pid = children_of(daemon_->pid())[0];

  ASSERT_TRUE(daemon_->signal(SIGTERM));
  auto result = daemon_->wait(kWait);
  daemon_.reset();
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.describe();
  EXPECT_NE(result.out.find("supervisor shut down cleanly"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !process_alive(workspace_pid); }, 5s));
}

TEST_F(RunRelay, RejectedHandshakeIsTunnelDownWithoutAuditRecord) {
  start({.script = "reject"});
  auto warn = log_line("relay session handshake failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_NE(warn->find("error=handshake rejected: daemon not enrolled"), std::string::npos)
      << *warn;
  EXPECT_TRUE(log_line("tunnel down; reconnecting backoff_secs=1").has_value());
  EXPECT_EQ(count_audit(audit_records(audit_path()), "tunnel.auth"), 0u);
}

TEST_F(RunRelay, UnenrolledDaemonMakesNoConnection) {
  start({.enrolled = false});
  auto error = log_line("session error; retrying");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("error=config error: no enrolled daemon id; run `ostreld enroll` before "
                        "connecting to a relay"),
            std::string::npos)
      << *error;
  EXPECT_TRUE(relay_.pending("connected").empty());
}

// ---- Soak ----------------------------------------------------------------------------------

struct ProcessFigures {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  std::size_t rss_kib = 0;
};

ProcessFigures figures_of(int pid) {
  ProcessFigures f;
  std::error_code ec;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
    ++f.fds;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    ++f.threads;
  f.children = children_of(pid).size();
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      f.rss_kib = std::stoul(line.substr(6));
  return f;
}

TEST_F(RunRelay, SoakOfDataStreamsLeaksNothing) {
  start({.asan_extra = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(kWorkspaceA)["ok"], true);
  auto files = workspace_dir(kWorkspaceA) / "soak";
  fs::create_directories(files);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 24; ++i) {
    std::string content(std::uniform_int_distribution<std::size_t>(0, 200'000)(rng), '\0');
    for (auto& c : content)
      c = static_cast<char>(rng());
    std::ofstream(files / fmt::format("f{}.bin", i), std::ios::binary) << content;
  }
  (void)http_get("warm", 2, kWorkspaceA, "/soak/f0.bin");
  const std::size_t warm_errors = log_count("data stream handler error");

  auto round = [&](int count, int seed) {
    EXPECT_TRUE(relay_.command(
        fmt::format("soak {} {} {} 8 {}", kWorkspaceA, files.string(), count, seed)));
    auto done = relay_.event("soak-done ", 60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->starts_with(fmt::format("EVENT soak-done {} 0 ", count))) << *done;
  };
  const int pid = daemon_->pid();
  round(50, 1);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto plateau = figures_of(pid);
  round(50, 2);
  round(50, 3);
  round(50, 4);
  auto heartbeats = relay_.pending("ctl event 0 ");
  auto after = figures_of(pid);

  std::cout << fmt::format(
      "soak: 200 streams; fds {} -> {}, threads {} -> {}, children {}, rss {} KiB -> {} KiB\n",
      plateau.fds, after.fds, plateau.threads, after.threads, after.children, plateau.rss_kib,
      after.rss_kib);
  EXPECT_FALSE(heartbeats.empty()) << "no heartbeat during the soak";
  // Every stream has been released: the handlers' sockets and the relay's streams are gone.
  EXPECT_TRUE(eventually([&] { return figures_of(pid).fds <= plateau.fds; }, 5s))
      << "fds " << plateau.fds << " -> " << figures_of(pid).fds;
  EXPECT_LE(after.threads, plateau.threads);
  EXPECT_EQ(after.children, 1u);
  // Memory stays on the plateau of the first round (allowing allocator slack).
  EXPECT_LE(after.rss_kib, plateau.rss_kib + plateau.rss_kib / 4 + 16 * 1024)
      << "rss " << plateau.rss_kib << " KiB -> " << after.rss_kib << " KiB";
  EXPECT_EQ(log_count("data stream handler error"), warm_errors);
}

}  // namespace
