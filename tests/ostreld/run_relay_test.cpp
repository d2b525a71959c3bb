// `ostreld run` against the Go test relay over ws:// on 127.0.0.1: the session handshake,
// heartbeats, workspaces opened and closed on the relay's command as real `python3 -m
// http.server` processes, data streams proxied to them, reconnects and shutdown. Assertions
// are on what the relay receives, the audit file, the log and /proc.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostreld/testing/child.hpp"
#include "ostreld/testing/daemon_fixture.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostreld::testing::Child;
using ostreld::testing::Stream;

constexpr auto WAIT = ostreld::testing::RELAY_WAIT;
constexpr std::string_view DAEMON_ID = ostreld::testing::TEST_DAEMON_ID;
constexpr std::string_view WORKSPACE_A = "a0000000-0000-4000-8000-00000000000a";
constexpr std::string_view WORKSPACE_B = "b0000000-0000-4000-8000-00000000000b";
constexpr std::string_view WORKSPACE_C = "c0000000-0000-4000-8000-00000000000c";

using ostreld::testing::audit_records;
using ostreld::testing::children_of;
using ostreld::testing::count_audit;
using ostreld::testing::DataFrame;
using ostreld::testing::eventually;
using ostreld::testing::figures_of;
using ostreld::testing::GoRelay;
using ostreld::testing::parse_dframe;
using ostreld::testing::process_alive;
using ostreld::testing::read_file;
using ostreld::testing::write_file;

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
class RunRelay : public ostreld::testing::DaemonOnRelayTest {
 protected:
  RunRelay() : DaemonOnRelayTest("ostreld-run-relay", OSTRELD_BINARY, OSTRELD_PEERS_DIR) {}

  void start(DaemonOptions options = {}) {
    use_script(options.script);
    if (HasFatalFailure())
      return;
    fs::remove_all(dir_);
    start_daemon(options.asan_extra, {.max_workspaces = options.max_workspaces,
                                      .enrolled = options.enrolled,
                                      .heartbeat_interval_secs = 1});
  }

  fs::path audit_path() const { return home_.audit(); }
  fs::path workspace_dir(std::string_view id) const { return home_.workspace_dir(id); }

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

  std::string last_stream_;
};

TEST_F(RunRelay, AuthenticatesAuditsAndSendsHeartbeatsOnePeriodApart) {
  start();
  auto hello = relay_.event("hello ");
  ASSERT_TRUE(hello.has_value());
  EXPECT_NE(hello->find(DAEMON_ID), std::string::npos) << *hello;
  EXPECT_TRUE(relay_.event("response true").has_value());
  ASSERT_TRUE(relay_.event(fmt::format("control-open {}", DAEMON_ID)).has_value());
  auto up = log_line("tunnel up (session handshake)");
  ASSERT_TRUE(up.has_value());
  EXPECT_NE(up->find(fmt::format("daemon={} org=org-test relay={}", DAEMON_ID, relay_.url())),
            std::string::npos)
      << *up;

  std::vector<std::int64_t> at;
  for (int i = 0; i < 3; ++i) {
    std::int64_t ms = 0;
    auto beat = relay_.control("heartbeat", 5s, &ms);
    ASSERT_TRUE(beat.has_value()) << "heartbeat " << i;
    EXPECT_EQ((*beat)["daemon"], DAEMON_ID);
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
            nlohmann::json({{"daemon", std::string(DAEMON_ID)}, {"transport", "wss"}}));
}

TEST_F(RunRelay, ServesTheWorkspaceDirectoryThroughTheTunnelByteForByte) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  auto ack = open_workspace(WORKSPACE_A);
  EXPECT_EQ(ack, nlohmann::json::parse(fmt::format(
                     R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", WORKSPACE_A)));
  auto opened = log_line("workspace opened on relay request");
  ASSERT_TRUE(opened.has_value());
  EXPECT_NE(opened->find("tier=Process"), std::string::npos) << *opened;

  // The server runs in its work directory: what is written there is what it lists and serves.
  ASSERT_TRUE(fs::is_directory(workspace_dir(WORKSPACE_A)));
  ASSERT_TRUE(write_file(workspace_dir(WORKSPACE_A) / "hello.txt", "hello from the workspace\n"));
  std::string big(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big)
    c = static_cast<char>(rng());
  ASSERT_TRUE(write_file(workspace_dir(WORKSPACE_A) / "big.bin", big));

  std::string listing = http_get("list", 77, WORKSPACE_A, "/");
  EXPECT_TRUE(listing.starts_with("HTTP/1.0 200")) << listing.substr(0, 200);
  EXPECT_NE(listing.find("Directory listing for /"), std::string::npos);
  EXPECT_NE(listing.find("hello.txt"), std::string::npos);
  EXPECT_NE(listing.find("big.bin"), std::string::npos);

  std::string reply = http_get("big", 0x7fff0001, WORKSPACE_A, "/big.bin");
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
  EXPECT_EQ(count_audit(records, "workspace.open", WORKSPACE_A), 1u);
}

TEST_F(RunRelay, RefusesUnknownStreamsAndMessagesWithoutEndingTheSession) {
  start({.max_workspaces = 1});
  ASSERT_TRUE(relay_.event("control-open ").has_value());

  // Health needs no workspace: one data frame, then the stream is released without a close.
  open_stream("health", 41, WORKSPACE_C, "health");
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
    open_stream(r.name, 9, WORKSPACE_C, r.channel);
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
      relay_.command(fmt::format(R"(open nochannel open 5 {{"workspace":"{}"}})", WORKSPACE_C)));
  ASSERT_TRUE(relay_.event("dend nochannel ").has_value());
  EXPECT_TRUE(log_line("data stream handler error error=decode OpenStream").has_value());
  EXPECT_TRUE(relay_.pending("dframe notopen ").empty());
  EXPECT_TRUE(relay_.pending("dframe nochannel ").empty());

  // Control messages that are not for the daemon, or not messages at all, are skipped.
  send_control("not json");
  EXPECT_TRUE(log_line("control dispatch failed error=decode relay control message").has_value());
  send_control(
      fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", WORKSPACE_C));
  EXPECT_TRUE(log_line("ignoring unexpected daemon->relay message from relay op=workspace_opened")
                  .has_value());
  send_control(R"({"op":"ping","ts":12345})");
  EXPECT_TRUE(log_line("control-stream ping from relay ts=12345").has_value());
  send_control(fmt::format(R"({{"op":"close_workspace","workspace":"{}"}})", WORKSPACE_C));
  EXPECT_TRUE(log_line("close for unknown/closed workspace; no-op").has_value());
  // A frame of kind data on another stream number is a control message all the same.
  ASSERT_TRUE(relay_.command(
      fmt::format(R"(ctl data 7 {{"op":"open_workspace","workspace":"{}"}})", WORKSPACE_A)));
  auto first = relay_.control("workspace_opened");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["ok"], true);

  // A second open of the same workspace is answered ok at once; another id meets the cap.
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  auto refused = open_workspace(WORKSPACE_B);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "workspace cap reached");
  EXPECT_TRUE(
      log_line(fmt::format("workspace cap reached; refusing open workspace={} cap=1", WORKSPACE_B))
          .has_value());

  // None of this answered a ping or wrote more than the one open record.
  EXPECT_TRUE(relay_.pending("ctl ").size() ==
              static_cast<std::size_t>(std::ranges::count_if(relay_.pending("ctl "), [](auto& l) {
                return l.find("\"op\":\"heartbeat\"") != std::string::npos;
              })));
  auto records = audit_records(audit_path());
  EXPECT_EQ(count_audit(records, "workspace.open", WORKSPACE_A), 1u);
  EXPECT_EQ(count_audit(records, "workspace.open", WORKSPACE_B), 0u);
  EXPECT_EQ(count_audit(records, "workspace.close"), 0u);
  EXPECT_EQ(children_of(daemon_->pid()).size(), 1u);
}

// Voluntary context switches, summed over the daemon's threads except its connection threads:
// how often the rest of the daemon went to sleep after being woken.
std::uint64_t runtime_switches(int pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  const fs::path tasks = fmt::format("/proc/{}/task", pid);
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::string comm = read_file(it->path() / "comm");
    if (comm.starts_with("connection"))
      continue;
    std::istringstream status(read_file(it->path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

// A stream the relay opens is taken and handled on the connection's own thread: answering a
// hundred health streams, one after another, wakes the daemon's other threads hardly at all
// (an acceptor on the shared runtime would cost at least one switch per stream).
TEST_F(RunRelay, DataStreamsAreTakenOnTheConnectionsOwnThread) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  constexpr int STREAMS = 100;
  const std::uint64_t before = runtime_switches(daemon_->pid());
  for (int i = 0; i < STREAMS; ++i) {
    const std::string name = fmt::format("h{}", i);
    open_stream(name, 100 + i, WORKSPACE_C, "health");
    ASSERT_TRUE(relay_.event(fmt::format("dend {} ", name)).has_value()) << name;
  }
  const std::uint64_t after = runtime_switches(daemon_->pid());
  ASSERT_GT(before, 0u);
  // The heartbeat (once a second) and the log's writes account for a few.
  EXPECT_LT(after - before, std::uint64_t{STREAMS} * 2 / 5)
      << after - before << " switches on the daemon's other threads for " << STREAMS << " streams";
}

TEST_F(RunRelay, HalfClosesTravelBothWays) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  ASSERT_TRUE(write_file(workspace_dir(WORKSPACE_A) / "hello.txt", "half closed\n"));
  (void)http_get("warm", 3, WORKSPACE_A, "/hello.txt");

  // The relay's Close ends the server's input: a request without its blank line is answered
  // only because the server sees the end of its input, and the reply still travels back.
  open_stream("half", 21, WORKSPACE_A, "http");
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
  open_stream("other", 22, WORKSPACE_A, "http");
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
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  (void)http_get("probe", 3, WORKSPACE_A, "/");
  auto kids = children_of(daemon_->pid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_NE(read_file(fmt::format("/proc/{}/cmdline", kids[0])).find("http.server"),
            std::string::npos);

  send_control(fmt::format(R"({{"op":"close_workspace","workspace":"{}"}})", WORKSPACE_A));
  ASSERT_TRUE(log_line(fmt::format("workspace closed on relay request workspace={}", WORKSPACE_A))
                  .has_value());
  EXPECT_FALSE(process_alive(kids[0]));
  EXPECT_TRUE(children_of(daemon_->pid()).empty());
  // The record is appended just after the log line, so it may still be on its way.
  std::vector<nlohmann::json> records;
  ASSERT_TRUE(eventually([&] {
    records = audit_records(audit_path());
    return count_audit(records, "workspace.close", WORKSPACE_A) >= 1;
  }));
  ASSERT_EQ(count_audit(records, "workspace.close", WORKSPACE_A), 1u);
  auto close =
      std::ranges::find_if(records, [](auto& r) { return r["action"] == "workspace.close"; });
  EXPECT_EQ((*close)["ok"], true);
  EXPECT_EQ((*close)["detail"], nlohmann::json({{"reason", nullptr}}));

  // A data stream for the closed workspace is refused.
  open_stream("after", 4, WORKSPACE_A, "http");
  auto f = relay_.event("dframe after ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(parse_dframe(*f)->kind, "close");
}

TEST_F(RunRelay, ControlStreamEndStopsTheWorkspacesAndTheNextSessionStartsEmpty) {
  start();
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  EXPECT_EQ(open_workspace(WORKSPACE_B)["ok"], true);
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
  open_stream("stale", 8, WORKSPACE_A, "ws");
  auto f = relay_.event("dframe stale ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(parse_dframe(*f)->kind, "close");
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  auto records = audit_records(audit_path());
  EXPECT_EQ(count_audit(records, "tunnel.auth"), 2u);
  EXPECT_EQ(count_audit(records, "workspace.open", WORKSPACE_A), 2u);
  // The session end itself writes no close records.
  EXPECT_EQ(count_audit(records, "workspace.close"), 0u);
}

TEST_F(RunRelay, AConnectionTheRelayEndsIsLoggedWithWhyItEnded) {
  struct Case {
    const char* command;
    const char* cause;
  };
  const Case cases[] = {
      {"goaway 0", "remote sent go away with code 0: "},
      {"goaway 2", "remote sent go away with code 2: "},
      {"bad-version", "protocol error: invalid protocol version: "},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(relay_.event("control-open ").has_value());
    ASSERT_TRUE(relay_.command(c.command));
    EXPECT_TRUE(
        log_line(std::string("control stream read error; treating tunnel as down error=") + c.cause)
            .has_value());
    // The daemon closes the connection it was left with, and the relay sees the end at once.
    EXPECT_TRUE(relay_.event("session-closed ", 5s).has_value());
  }
}

TEST_F(RunRelay, SigtermDuringASessionExitsCleanlyWithoutWorkspaceProcesses) {
  start({.asan_extra = "detect_leaks=0"});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  ASSERT_TRUE(eventually([&] { return children_of(daemon_->pid()).size() == 1; }));
  int workspace_pid = children_of(daemon_->pid())[0];

  ASSERT_TRUE(daemon_->signal(SIGTERM));
  auto result = daemon_->wait(WAIT);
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

// The relay's text as the daemon must log it: one line, every control escaped.
constexpr std::string_view HOSTILE_LOGGED =
    R"(no\u{a}2026-12-14T11:21:56.000000Z  INFO ostreld::supervisor: forged\u{1b}[31m\u{0})";

// Whether the daemon's output holds a control character other than the line ends of its lines.
bool holds_control(std::string_view out) {
  return std::ranges::any_of(out, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\n' && c != '\t') || b == 0x7f;
  });
}

TEST_F(RunRelay, ARejectionReasonIsLoggedOnOneLineWithItsControlsEscaped) {
  start({.script = "reject-hostile"});
  auto warn = log_line("relay session handshake failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_TRUE(warn->ends_with(fmt::format(" error=handshake rejected: {}", HOSTILE_LOGGED)))
      << *warn;
  ASSERT_TRUE(log_line("tunnel down; reconnecting").has_value());
  const std::string out = daemon_->output(Stream::Out);
  EXPECT_EQ(out.find("\n2026-12-14T11:21:56.000000Z"), std::string::npos) << out;
  EXPECT_FALSE(holds_control(out)) << out;
}

TEST_F(RunRelay, AnAssignedOrgIsLoggedOnOneLineWithItsControlsEscaped) {
  start({.script = "hostile-org"});
  auto up = log_line("tunnel up (session handshake)");
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->ends_with(fmt::format(" org={} relay={}", HOSTILE_LOGGED, relay_.url()))) << *up;
  const std::string out = daemon_->output(Stream::Out);
  EXPECT_EQ(out.find("\n2026-12-14T11:21:56.000000Z"), std::string::npos) << out;
  EXPECT_FALSE(holds_control(out)) << out;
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

TEST_F(RunRelay, SoakOfDataStreamsLeaksNothing) {
  start({.asan_extra = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  EXPECT_EQ(open_workspace(WORKSPACE_A)["ok"], true);
  auto files = workspace_dir(WORKSPACE_A) / "soak";
  fs::create_directories(files);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 24; ++i) {
    std::string content(std::uniform_int_distribution<std::size_t>(0, 200'000)(rng), '\0');
    for (auto& c : content)
      c = static_cast<char>(rng());
    ASSERT_TRUE(write_file(files / fmt::format("f{}.bin", i), content));
  }
  (void)http_get("warm", 2, WORKSPACE_A, "/soak/f0.bin");
  const std::size_t warm_errors = log_count("data stream handler error");

  auto round = [&](int count, int seed) {
    EXPECT_TRUE(relay_.command(
        fmt::format("soak {} {} {} 8 {}", WORKSPACE_A, files.string(), count, seed)));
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
