// The HTTP road of the self-update against a local release server: the manifest fetch with its
// caps, the download with its bound, `apply_update`, and the auto-update loop on a clock the
// test drives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/testing/co_run.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/huge_intervals.hpp"
#include "ostreld/testing/silent_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"
#include "ostreld/update/auto_update.hpp"
#include "ostreld/update/update.hpp"

namespace ostreld::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpPeer;
using testing::read_file;
using testing::write_file;

constexpr auto WAIT = std::chrono::seconds(20);

std::string sha_of(std::string_view s) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

/// Every log line of the process goes to one file, so tests can look for theirs.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("ostreld-update-log");
    path_ = *dir_ / "log";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    core::install_log_sink(core::LogFilter::from_env_value("debug"), false, fd);
  }
  void TearDown() override { dir_.reset(); }
  static std::string text() { return read_file(path_); }

 private:
  static inline std::optional<testing::TempDir> dir_;
  static inline fs::path path_;
};
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogFile);

/// The log written since the fixture began.
class LogSince {
 public:
  LogSince() : start_(LogFile::text().size()) {}
  std::string text() const { return LogFile::text().substr(start_); }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::size_t start_;
};

/// A service manager that counts restarts and fails them when told to.
class FakeService final : public service::ServiceManager {
 public:
  std::string_view name() const override { return "fake"; }
  std::expected<std::string, core::DaemonError> render(const fs::path&,
                                                       const fs::path&) const override {
    return std::string();
  }
  std::expected<std::string, core::DaemonError> install(const fs::path&, const fs::path&) override {
    return std::string();
  }
  std::expected<std::string, core::DaemonError> uninstall() override { return std::string(); }
  std::expected<std::string, core::DaemonError> restart() override {
    ++restarts;
    if (fail)
      return std::unexpected(core::DaemonError::other("launchctl said no"));
    return std::string("restarted");
  }
  std::atomic<int> restarts{0};
  bool fail = false;
};

class UpdateHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    exe_ = dir_ / "bin" / "ostreld";
    fs::create_directories(exe_.parent_path());
    ASSERT_TRUE(write_file(exe_, "old build", 0755));
    auto server = HttpPeer::serve_routes(dir_);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }
  void TearDown() override { server_.reset(); }

  /// A manifest naming `latest` and an artifact at /artifact with `bytes` as its content.
  json manifest(std::string_view latest, std::string_view bytes) const {
    return {{"schema", 1},
            {"latest", latest},
            {"targets",
             {{"x86_64-apple-darwin",
               {{"url", server_->url("/artifact")},
                {"sha256", sha_of(bytes)},
                {"size", bytes.size()}}}}}};
  }
  void serve(const json& manifest_doc, std::string_view artifact) {
    server_->set_routes(
        {{"/manifest.json", {{"body", manifest_doc.dump()}}}, {"/artifact", {{"body", artifact}}}});
  }

  UpdateContext context(asio::any_io_executor ex) const {
    UpdateContext c;
    c.manifest_url = manifest_url_.value_or(server_->url("/manifest.json"));
    c.target_triple = "x86_64-apple-darwin";
    c.version = "0.1.0";
    c.exe = exe_;
    c.client = std::make_shared<http::Client>(ex, client_options_);
    return c;
  }

  /// The outcome of one fetch of /manifest.json: "ok <latest>" or the error text.
  std::string fetch(std::optional<std::string> url = std::nullopt,
                    http::ClientOptions options = {}) {
    std::string out;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      http::Client client(ex, options);
      auto m = co_await fetch_manifest(url.value_or(server_->url("/manifest.json")), client);
      out = m ? "ok " + m->latest : m.error().to_string();
    });
    return out;
  }

  /// The outcome of one download of `entry`: "ok <bytes>" or the error text.
  std::string download(const TargetEntry& entry) {
    std::string out;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      http::Client client(ex);
      auto b = co_await download_artifact(client, entry);
      out = b ? "ok " + *b : b.error().to_string();
    });
    return out;
  }

  /// What `context` gives: the local server's manifest and a default client unless changed.
  std::optional<std::string> manifest_url_;
  http::ClientOptions client_options_;

  testing::TempDir temp_{"ostreld-update"};
  fs::path dir_ = temp_.path();
  fs::path exe_;
  std::optional<HttpPeer> server_;
};

TEST_F(UpdateHttp, TheManifestIsFetchedAndRead) {
  serve(manifest("0.2.0", "new"), "new");
  EXPECT_EQ(fetch(), "ok 0.2.0");
  EXPECT_EQ(server_->wait_for_request(1), "GET /manifest.json");
}

TEST_F(UpdateHttp, ManifestFailures) {
  const std::string valid = manifest("0.2.0", "x").dump();
  std::string exactly_cap = valid + std::string(MANIFEST_CAP - valid.size(), ' ');
  struct Case {
    json route;
    std::string outcome;
  };
  const Case cases[] = {
      {{{"status", 404}, {"body", "nope"}}, "fetch manifest: manifest returned http 404"},
      {{{"status", 500}, {"hold", false}, {"body", "x"}},
       "fetch manifest: manifest returned http 500"},
      {{{"status", 204}, {"body", ""}},
       "manifest: parse json: EOF while parsing a value at line 1 column 0"},
      {{{"body", exactly_cap}}, "ok 0.2.0"},
      {{{"body", exactly_cap}, {"length", "none"}}, "ok 0.2.0"},
      // Announced over the cap: refused before a byte of the body is read (the server never
      // sends them).
      {{{"body", "{}"}, {"length", MANIFEST_CAP + 1}},
       "manifest: manifest is 262145 bytes, over the 262144-byte cap"},
      {{{"body", "not json"}}, "manifest: parse json: expected ident at line 1 column 2"},
      {{{"body", R"({"schema":2,"latest":"1","targets":{}})"}},
       "manifest: unsupported schema 2 (this daemon understands schema 1); refusing to act on it"},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/manifest.json", c.route}});
    EXPECT_EQ(fetch(), c.outcome) << c.route.dump().substr(0, 200);
  }
}

TEST_F(UpdateHttp, AManifestBodyPastTheCapStopsTheRead) {
  // Without an announced length, and without end: the read stops past the cap.
  for (json length : {json("none")}) {
    for (json repeat : {json::array({" ", MANIFEST_CAP + 1}), json::array({"x", -1})}) {
      server_->set_routes({{"/manifest.json", {{"repeat", repeat}, {"length", length}}}});
      const std::string out = fetch();
      const std::string prefix = "manifest: manifest body is ";
      const std::string suffix = " bytes, over the 262144-byte cap";
      ASSERT_TRUE(out.starts_with(prefix) && out.ends_with(suffix)) << out;
      const auto n =
          std::stoull(out.substr(prefix.size(), out.size() - prefix.size() - suffix.size()));
      EXPECT_GT(n, MANIFEST_CAP);
      EXPECT_LT(n, MANIFEST_CAP + 1024 * 1024) << "the read went on long past the cap";
    }
  }
}

TEST_F(UpdateHttp, TransportFailuresCarryTheClientText) {
  const std::string refused = fetch("http://127.0.0.1:1/manifest.json");
  EXPECT_TRUE(refused.starts_with("fetch manifest: ")) << refused;
  EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;

  // Plain http:// only to a loopback host: nothing is sent elsewhere.
  const std::string plain = fetch("http://downloads.example.com/manifest.json");
  EXPECT_EQ(
      plain,
      "fetch manifest: " +
          http::check_plain_http("http://downloads.example.com/manifest.json").error().to_string());
}

TEST_F(UpdateHttp, TheManifestOverTlsWithTheTestCa) {
  const fs::path tls_dir = dir_ / "tls";
  fs::create_directories(tls_dir);
  auto ca = testing::make_test_ca(tls_dir, "release");
  ASSERT_TRUE(ca) << ca.error();
  auto tls = HttpPeer::serve_routes(tls_dir, std::pair{ca->server_cert, ca->server_key});
  ASSERT_TRUE(tls) << tls.error();
  tls->set_routes({{"/manifest.json", {{"body", manifest("0.3.0", "x").dump()}}}});

  http::ClientOptions trusting;
  trusting.roots_pem = ca->ca_pem;
  EXPECT_EQ(fetch(tls->url("/manifest.json"), trusting), "ok 0.3.0");

  // The built-in roots do not know the test CA.
  const std::string untrusted = fetch(tls->url("/manifest.json"));
  EXPECT_TRUE(untrusted.starts_with("fetch manifest: ")) << untrusted;
  EXPECT_NE(untrusted, "ok 0.3.0");
}

TEST_F(UpdateHttp, DownloadsAreBoundedByTheDeclaredSize) {
  const std::string url = server_->url("/artifact");
  struct Case {
    json route;
    std::uint64_t size;
    std::string outcome;
  };
  const Case cases[] = {
      {{{"body", "0123456789"}}, 10, "ok 0123456789"},
      {{{"body", "0123456789"}, {"length", "none"}}, 10, "ok 0123456789"},
      // A shorter body passes here; the size gate catches it.
      {{{"body", "012345678"}}, 10, "ok 012345678"},
      {{{"body", "0123456789X"}},
       10,
       "download binary: binary is 11 bytes, larger than the declared 10 bytes"},
      {{{"status", 500}, {"body", "no"}}, 10, "download binary: binary returned http 500"},
      {{{"status", 302}, {"body", ""}}, 10, "download binary: binary returned http 302"},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/artifact", c.route}});
    EXPECT_EQ(download(TargetEntry{url, "", c.size}), c.outcome) << c.route.dump();
  }
}

TEST_F(UpdateHttp, AnEndlessBinaryIsCutOffPastTheDeclaredSize) {
  server_->set_routes({{"/artifact", {{"repeat", json::array({"z", -1})}}}});
  const std::string out = download(TargetEntry{server_->url("/artifact"), "", 100000});
  const std::string prefix = "download binary: binary is ";
  const std::string suffix = " bytes, larger than the declared 100000 bytes";
  ASSERT_TRUE(out.starts_with(prefix) && out.ends_with(suffix)) << out.substr(0, 200);
  const auto n = std::stoull(out.substr(prefix.size(), out.size() - prefix.size() - suffix.size()));
  EXPECT_GT(n, 100000u);
  EXPECT_LT(n, 100000u + 1024 * 1024);
}

// A chunked reply whose trailer line is longer than the client holds is a reply too large, for
// the manifest and for the binary alike.
TEST_F(UpdateHttp, AnOverlongTrailerIsAReplyTooLarge) {
  const json trailers = json::array({json::array({"X-Checksum", std::string(110 * 1024, 'c')})});
  const std::string doc = manifest("0.2.0", "new").dump();
  server_->set_routes(
      {{"/manifest.json", {{"body", doc}, {"length", "chunked"}, {"trailers", trailers}}},
       {"/artifact", {{"body", "new"}, {"length", "chunked"}, {"trailers", trailers}}}});
  EXPECT_EQ(fetch(), "fetch manifest: reply head larger than 262144 bytes");
  EXPECT_EQ(download(TargetEntry{server_->url("/artifact"), sha_of("new"), 3}),
            "download binary: reply head larger than 262144 bytes");
}

TEST_F(UpdateHttp, ApplyUpdateSwapsThenRestarts) {
  serve(manifest("0.2.0", "new build"), "new build");
  FakeService service;
  LogSince log;
  testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = context(ex);
    auto m = co_await fetch_manifest(ctx.manifest_url, *ctx.client);
    OSTRELD_CO_ASSERT(m.has_value());
    auto applied = co_await apply_update(ctx, *m, service);
    EXPECT_TRUE(applied.has_value()) << applied.error().to_string();
  });
  EXPECT_EQ(read_file(exe_), "new build");
  EXPECT_EQ(service.restarts, 1);
  EXPECT_TRUE(
      log.has("INFO ostreld::update: self-update: verified + swapped binary, restarting "
              "service from=0.1.0 to=0.2.0 exe=" +
              exe_.native()))
      << log.text();
}

TEST_F(UpdateHttp, ApplyUpdateFailuresKeepTheOldExecutable) {
  struct Case {
    json manifest;
    std::string artifact;
    bool restart_fails;
    std::string error;
    std::string exe_after;
  };
  json wrong_triple = manifest("0.2.0", "new");
  wrong_triple["targets"] = {
      {"aarch64-apple-darwin", wrong_triple["targets"]["x86_64-apple-darwin"]}};
  const Case cases[] = {
      {wrong_triple, "new", false, "no artifact for target triple x86_64-apple-darwin in manifest",
       "old build"},
      {manifest("0.2.0", "new"), "neW", false,
       "integrity check failed: sha256 " + sha_of("neW") + " != manifest sha256 " + sha_of("new"),
       "old build"},
      {manifest("0.2.0", "new"), "ne", false, "integrity check failed: size 2 != manifest size 3",
       "old build"},
      {manifest("0.2.0", "new"), "newer", false,
       "download binary: binary is 5 bytes, larger than the declared 3 bytes", "old build"},
      // The swap has happened: the new executable stays for the next start of the job.
      {manifest("0.2.0", "new"), "new", true, "restart service after update: launchctl said no",
       "new"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(exe_, "old build"));
    serve(c.manifest, c.artifact);
    FakeService service;
    service.fail = c.restart_fails;
    std::string error;
    testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto ctx = context(ex);
      auto m = co_await fetch_manifest(ctx.manifest_url, *ctx.client);
      OSTRELD_CO_ASSERT(m.has_value());
      auto applied = co_await apply_update(ctx, *m, service);
      error = applied ? "applied" : applied.error().to_string();
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read_file(exe_), c.exe_after) << c.error;
    EXPECT_EQ(service.restarts, c.restart_fails ? 1 : 0) << c.error;
    EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), fs::directory_iterator{}),
              1)
        << "a temporary file was left behind";
  }
}

TEST(UpdateOutcomeText, EveryOutcome) {
  std::string out = "> ";
  UpdateOutcome::render(out, UpdateOutcome::up_to_date("0.1.0"));
  UpdateOutcome::render(out, UpdateOutcome::available("0.1.0", "0.2.0"));
  UpdateOutcome::render(out, UpdateOutcome::updated("0.1.0", " 0.2.0"));
  EXPECT_EQ(out,
            "> up to date (running 0.1.0); nothing to do\n"
            "update available: 0.1.0 -> 0.2.0\n"
            "  run `ostreld update` to install it\n"
            "updated 0.1.0 ->  0.2.0\n"
            "  binary verified (sha256 over TLS) + swapped; service restart issued\n");
}

// ---- the auto-update loop -------------------------------------------------------------------

/// A clock that moves only when the test says so.
class ManualClock final : public TickClock {
 public:
  time_point now() override {
    std::lock_guard lock(waiters_.mutex());
    return now_;
  }
  asio::awaitable<bool> wait_until(time_point deadline) override {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(entered_mutex_);
      ++entered_;
      entered_changed_.notify_all();
    }
    for (;;) {
      std::unique_lock lock(waiters_.mutex());
      if (now_ >= deadline)
        co_return true;
      auto [ec] = co_await waiters_.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return false;
    }
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(waiters_.mutex());
    now_ += d;
    waiters_.notify_all();
  }
  /// Waits until the loop has begun its `n`th wait.
  bool wait_entered(int n) {
    std::unique_lock lock(entered_mutex_);
    return entered_changed_.wait_for(lock, WAIT, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(entered_mutex_);
    return entered_;
  }

 private:
  core::WaitList waiters_;
  // Ten days of uptime, as a real monotonic clock has: a deadline far enough ahead then passes
  // the clock's end.
  time_point now_{std::chrono::hours(24 * 10)};
  std::mutex entered_mutex_;
  std::condition_variable entered_changed_;
  int entered_ = 0;
};

class AutoUpdate : public UpdateHttp {
 protected:
  static constexpr auto INTERVAL = std::chrono::hours(6);
  static constexpr std::uint64_t INTERVAL_SECS = std::chrono::seconds(INTERVAL).count();

  /// Runs the loop as a task while `drive` steers it from the test's thread; the task is
  /// aborted and joined at the end (the join must not take long).
  void run_loop(const std::function<void(core::Task<void>&)>& drive,
                std::uint64_t interval_secs = INTERVAL_SECS) {
    testing::run_on_threads(
        4,
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto task =
              core::spawn(ex, run_auto_update(AutoUpdateSetup{
                                  .context = context(ex),
                                  .service = std::unique_ptr<service::ServiceManager>(service_),
                                  .clock = clock_,
                                  .interval_secs = interval_secs,
                              }));
          drive(task);
          task.abort();
          auto joined = co_await task.join();
          EXPECT_TRUE(joined.has_value() || joined.error() == core::JoinError::Aborted);
        },
        std::chrono::seconds(30));
    service_ = nullptr;  // owned and destroyed by the loop
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakeService* service_ = new FakeService;
};

TEST_F(AutoUpdate, TheFirstCheckComesOneIntervalAfterTheStart) {
  serve(manifest("0.1.0", "same"), "same");
  LogSince log;
  run_loop([&](core::Task<void>&) {
    ASSERT_TRUE(clock_->wait_entered(1));
    clock_->advance(INTERVAL - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock_->entered(), 1);
    EXPECT_EQ(server_->requests(), 0);
    clock_->advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock_->wait_entered(2));
    EXPECT_TRUE(server_->wait_for_request(1).has_value());
  });
  EXPECT_TRUE(log.has("DEBUG ostreld::supervisor: auto-update: up to date version=0.1.0"))
      << log.text();
  EXPECT_EQ(read_file(exe_), "old build");
}

TEST_F(AutoUpdate, ANewerManifestSwapsAndRestarts) {
  serve(manifest("0.2.0", "new build"), "new build");
  LogSince log;
  FakeService* service = service_;
  run_loop([&](core::Task<void>&) {
    ASSERT_TRUE(clock_->wait_entered(1));
    clock_->advance(INTERVAL);
    ASSERT_TRUE(clock_->wait_entered(2));
    EXPECT_EQ(service->restarts, 1);
  });
  EXPECT_EQ(read_file(exe_), "new build");
  const std::string text = log.text();
  const auto swapped = text.find("INFO ostreld::update: self-update: verified + swapped binary");
  const auto issued = text.find(
      "INFO ostreld::supervisor: auto-update: swapped binary + restart issued from=0.1.0 "
      "to=0.2.0");
  ASSERT_NE(swapped, std::string::npos) << text;
  ASSERT_NE(issued, std::string::npos) << text;
  EXPECT_LT(swapped, issued);
}

TEST_F(AutoUpdate, AFailedCheckIsLoggedAndTheNextTickChecksAgain) {
  server_->set_routes({{"/manifest.json", {{"status", 503}, {"body", "busy"}}}});
  LogSince log;
  run_loop([&](core::Task<void>&) {
    ASSERT_TRUE(clock_->wait_entered(1));
    clock_->advance(INTERVAL);
    ASSERT_TRUE(clock_->wait_entered(2));
    EXPECT_TRUE(server_->wait_for_request(1).has_value());
    serve(manifest("0.1.0", "x"), "x");
    clock_->advance(INTERVAL);
    ASSERT_TRUE(clock_->wait_entered(3));
    EXPECT_TRUE(server_->wait_for_request(2).has_value());
  });
  EXPECT_TRUE(
      log.has("WARN ostreld::supervisor: auto-update check failed; will retry next "
              "interval error=fetch manifest: manifest returned http 503"))
      << log.text();
  EXPECT_TRUE(log.has("auto-update: up to date")) << log.text();
}

// A release host that accepts and then stalls in the TLS handshake (saying nothing, or half a
// ServerHello) fails the check with the stall error once the limit has passed; the next tick
// checks again.
TEST_F(AutoUpdate, AStalledHandshakeFailsTheCheckAndTheNextTickChecksAgain) {
  // A TLS handshake record announcing 122 bytes, of which a ServerHello's first six come.
  const std::string half_hello("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);
  for (const std::string& greeting : {std::string(), half_hello}) {
    SCOPED_TRACE(greeting.size());
    auto silent = testing::SilentPeer::start(greeting);
    ASSERT_TRUE(silent) << silent.error();
    manifest_url_ = "https://127.0.0.1:" + std::to_string(silent->port()) + "/manifest.json";
    client_options_.proxies = http::ProxySettings{};
    client_options_.stall_limit = std::chrono::seconds(1);
    if (service_ == nullptr)
      service_ = new FakeService;
    clock_ = std::make_shared<ManualClock>();
    LogSince log;
    run_loop([&](core::Task<void>&) {
      ASSERT_TRUE(clock_->wait_entered(1));
      clock_->advance(INTERVAL);
      ASSERT_TRUE(silent->wait_accepted(1));
      // The check has ended: the loop waits for its next tick.
      ASSERT_TRUE(clock_->wait_entered(2));
      EXPECT_TRUE(silent->wait_left(1));
      EXPECT_TRUE(
          log.has("WARN ostreld::supervisor: auto-update check failed; will retry next interval "
                  "error=fetch manifest: Operation too slow. Less than 1 bytes/sec transferred the "
                  "last 1 seconds"))
          << log.text();
      clock_->advance(INTERVAL);
      EXPECT_TRUE(silent->wait_accepted(2));
    });
  }
}

TEST_F(AutoUpdate, MissedTicksAreDeliveredAtOnce) {
  serve(manifest("0.1.0", "x"), "x");
  run_loop([&](core::Task<void>&) {
    ASSERT_TRUE(clock_->wait_entered(1));
    // Three periods pass while nothing runs: three checks follow one another at once.
    clock_->advance(3 * INTERVAL);
    ASSERT_TRUE(clock_->wait_entered(4));
    EXPECT_TRUE(server_->wait_for_request(3).has_value());
    // The grid holds: the next check is one interval after the third tick, not after the
    // third check.
    clock_->advance(INTERVAL - std::chrono::nanoseconds(1));
    EXPECT_EQ(server_->requests(), 3);
    clock_->advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock_->wait_entered(5));
    EXPECT_TRUE(server_->wait_for_request(4).has_value());
  });
}

TEST_F(AutoUpdate, AnAbortWhileARequestWaitsEndsTheTaskAtOnce) {
  server_->set_routes({{"/manifest.json", {{"hold", true}}}});
  LogSince log;
  run_loop([&](core::Task<void>&) {
    ASSERT_TRUE(clock_->wait_entered(1));
    // Several periods at once: still one request, since checks never overlap.
    clock_->advance(5 * INTERVAL);
    ASSERT_TRUE(server_->wait_for_request(1).has_value());
    EXPECT_EQ(clock_->entered(), 1);
  });
  // The join inside run_loop ended well within its bound; the abort logged nothing.
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_FALSE(log.has("auto-update check failed")) << log.text();
}

// Intervals up to the clock's end tick exactly on their grid, the longest ones included.
TEST_F(AutoUpdate, AReachableIntervalChecksExactlyOneIntervalAfterTheStart) {
  serve(manifest("0.1.0", "x"), "x");
  int requests = 0;
  for (std::uint64_t secs :
       {std::uint64_t{1}, std::uint64_t{21600}, std::uint64_t{3'155'760'000},  // a century
        std::uint64_t{9'000'000'000}}) {                                       // 285 years
    SCOPED_TRACE(secs);
    if (service_ == nullptr)
      service_ = new FakeService;
    clock_ = std::make_shared<ManualClock>();
    run_loop(
        [&](core::Task<void>&) {
          ASSERT_TRUE(clock_->wait_entered(1));
          clock_->advance(std::chrono::seconds(secs) - std::chrono::nanoseconds(1));
          EXPECT_EQ(clock_->entered(), 1);
          EXPECT_EQ(server_->requests(), requests);
          clock_->advance(std::chrono::nanoseconds(1));
          ASSERT_TRUE(clock_->wait_entered(2));
          EXPECT_TRUE(server_->wait_for_request(++requests).has_value());
        },
        secs);
  }
}

// Intervals the clock cannot hold, from ten days of uptime: the first check would fall past the
// clock's end, so none comes, not even at its last instant.
TEST_F(AutoUpdate, AnIntervalPastTheClockNeverChecks) {
  // A newer release: a check that came would swap and restart.
  serve(manifest("0.2.0", "new build"), "new build");
  for (std::uint64_t secs : ostreld::testing::HUGE_INTERVAL_SECS) {
    SCOPED_TRACE(secs);
    if (service_ == nullptr)
      service_ = new FakeService;
    clock_ = std::make_shared<ManualClock>();
    FakeService* service = service_;
    run_loop(
        [&](core::Task<void>&) {
          ASSERT_TRUE(clock_->wait_entered(1));
          clock_->advance(ManualClock::time_point::max() - clock_->now() -
                          std::chrono::nanoseconds(1));
          // A check begins with the manifest request: give one a short while to come.
          EXPECT_FALSE(server_->wait_for_request(1, std::chrono::milliseconds(200)).has_value());
          EXPECT_EQ(clock_->entered(), 1);
          EXPECT_EQ(service->restarts, 0);
        },
        secs);
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(read_file(exe_), "old build");
  }
}

TEST_F(AutoUpdate, AnAbortWhileTheTimerWaitsEndsTheTask) {
  run_loop([&](core::Task<void>&) { ASSERT_TRUE(clock_->wait_entered(1)); });
  EXPECT_EQ(server_->requests(), 0);
}

}  // namespace
}  // namespace ostreld::update
