// The whole road of an operator through the executable: `setup --yes`, `status`, `doctor`,
// `enroll --token` against a control plane written for the test in python3's standard library,
// `run` against the Go relay peer until its first heartbeat, then `uninstall --yes`. Everything
// that writes runs as an ordinary user with a scratch home (when the tests run as root), so the
// default directories it creates are under that home.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::ChildResult;
using testing::ChildSpec;
using testing::EnvList;
using testing::read_file;

// The uid and gid the children run under when the tests run as root: `spec` hands it to setpriv,
// SetUp gives the scratch root and home to it, and the test asks `default_dirs_for` with it. The
// expected data directory therefore matches the one the child really uses.
constexpr int ORDINARY_UID = 65534;
// Handed to the control plane script as its second argument and returned by it as daemon_id. The
// test then expects it in the enroll output, the written configuration, the relay's hello and the
// heartbeat.
constexpr std::string_view DAEMON_ID = "5f0c2a1e-7b3d-4e8f-9a6b-0c1d2e3f4a5b";
// Given to `setup` and `enroll`, and to the control plane script as its first argument. The script
// answers 400 with bad_token for any other token.
constexpr std::string_view TOKEN = "tf_road-test-token";

// A control plane that links one daemon: it answers the token request with a fixed daemon id
// and the organisation the Go relay assigns, and reports what it was sent on standard output.
constexpr std::string_view CONTROL_PLANE = R"(import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        request = json.loads(body)
        ok = self.path == "/api/byoi/enroll/token" and request.get("token") == sys.argv[1]
        print("REQUEST", self.path, request.get("fingerprint"), ok, flush=True)
        reply = {"status": "linked", "daemon_id": sys.argv[2], "org_id": "org-test",
                 "cert_pem": "-"} if ok else {"code": "bad_token", "message": "no"}
        data = json.dumps(reply).encode()
        self.send_response(200 if ok else 400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
)";

class OperatorRoad : public ::testing::Test {
 protected:
  // Skips when running as root without setpriv, because `spec` would put setpriv in front of every
  // command. Otherwise the ordinary user would be unable to create the configuration, key and data
  // directory under root_ and home_ unless both are handed to it first.
  void SetUp() override {
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
    ASSERT_TRUE(temp_.ok());
    home_ = root_ / "home";
    fs::create_directories(home_);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(root_.c_str(), ORDINARY_UID, ORDINARY_UID), 0);
      ASSERT_EQ(::chown(home_.c_str(), ORDINARY_UID, ORDINARY_UID), 0);
    }
    // Not created here; `setup` writes it, and every command gets it through `--config`.
    config_ = root_ / "config.toml";
  }

  // HOME is removed from the base environment and then added back with the scratch home, so the
  // child sees exactly one HOME. The `extra` pairs are applied afterwards, so they can override
  // any variable, HOME included.
  ChildSpec spec(std::vector<std::string> args, EnvList extra = {}) const {
    ChildSpec s;
    if (::geteuid() == 0) {
      const std::string id = std::to_string(ORDINARY_UID);
      s.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    s.argv.push_back(OSTRELD_BINARY);
    s.argv.push_back("--config");
    s.argv.push_back(config_.string());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = testing::with_env(testing::without_env(testing::base_env(), "HOME"), "HOME",
                              home_.string());
    for (auto& [k, v] : extra)
      s.env = testing::with_env(*s.env, k, v);
    return s;
  }
  // Runs the command to completion and returns its exit code and output.
  ChildResult run(std::vector<std::string> args) const { return testing::run_child(spec(args)); }

  ostreld::testing::TempDir temp_{"ostreld-road"};
  // root_ is initialised from temp_, which is declared before it; members initialise in
  // declaration order, so swapping the two would read an unconstructed TempDir.
  fs::path root_ = temp_.path(), home_, config_;
};

TEST_F(OperatorRoad, SetupStatusDoctorEnrollRunUninstall) {
  // Port 0 lets the relay choose a free port; `relay.url()` later reports the one it bound.
  testing::GoRelay relay(
      {.program = fs::path(OSTRELD_PEERS_DIR) / "relay", .listen = "127.0.0.1:0", .script = ""});
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.command("script control"));

  // Uses /usr/bin/python3 when it exists, otherwise whatever PATH finds. The script binds port 0
  // and prints the chosen port, so no fixed port is needed.
  auto plane = Child::start(ChildSpec{
      .argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-c",
               std::string(CONTROL_PLANE), std::string(TOKEN), std::string(DAEMON_ID)},
      .env = testing::base_env(),
      .stdin_data = std::nullopt,
      .work_dir = {},
      .own_process_group = false,
  });
  ASSERT_TRUE(plane) << plane.error();
  const auto port_line = plane->wait_for_line(testing::Stream::Out, "PORT ", 20s);
  ASSERT_TRUE(port_line) << plane->output(testing::Stream::Err);
  const std::string control_plane = "http://127.0.0.1:" + port_line->substr(5);

  // Computed for the uid the commands actually run under, which matters when the test itself is
  // root.
  const core::DefaultDirs dirs =
      core::default_dirs_for(::geteuid() == 0 ? ORDINARY_UID : ::geteuid(), home_.string());
  // Expected beside the configuration in the scratch root, as the setup output at the next step
  // checks.
  const fs::path identity = root_ / "identity.pem";

  // setup: the configuration and a new key.
  const auto setup = run({"setup", "--yes", "--token", std::string(TOKEN), "--relay-url",
                          relay.url(), "--control-plane-url", control_plane});
  ASSERT_EQ(setup.exit_code, 0) << setup.describe();
  EXPECT_NE(setup.out.find("  generated identity: " + identity.string() + "\n"), std::string::npos)
      << setup.out;
  // Reads the key setup wrote. `status` shows only the first 16 characters of its fingerprint,
  // while the control plane must receive all of it.
  const auto key = core::Identity::load(identity);
  ASSERT_TRUE(key) << key.error().to_string();
  const std::string fp = key->fingerprint();

  // status: configured, not enrolled, the key present.
  const auto status = run({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.describe();
  EXPECT_EQ(status.out, "ostrel daemon status\n  config:   " + config_.string() +
                            "\n  state:    configured\n  org:      not enrolled\n"
                            "  mode:     Userspace\n  relay:    " +
                            relay.url() + "\n  identity: present (fp " + fp.substr(0, 16) +
                            ")\n  data dir: " + dirs.data_dir.string() + "\n");

  // doctor: nothing blocks.
  const auto doctor = run({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.describe();
  // Searched for rather than compared whole, so other doctor lines around these three do not
  // matter.
  EXPECT_NE(doctor.out.find("\n  config   ok (" + config_.string() + ")\n  identity ok (" +
                            identity.string() + ")\n  tunnel   " + relay.url() +
                            " - reachability ok; live auth handshake probe lands\n"),
            std::string::npos)
      << doctor.out;

  // enroll: the control plane sees the key's fingerprint; the ids land in the configuration.
  const auto enroll = run({"enroll", "--token", std::string(TOKEN)});
  ASSERT_EQ(enroll.exit_code, 0) << enroll.describe();
  EXPECT_EQ(enroll.out,
            "enrolled (token path, burned on use):\n  daemon:   " + std::string(DAEMON_ID) +
                "\n  org:      org-test\n  wrote:    " + config_.string() +
                "\n  next:     `ostreld run` (or `systemctl enable --now "
                "ostreld.service`)\n");
  // The script prints REQUEST only after it has read the body. "True" is Python's printing of the
  // token-and-path check, so the line proves both the token and the key's fingerprint arrived.
  const auto request = plane->wait_for_line(testing::Stream::Out, "REQUEST ", 5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "REQUEST /api/byoi/enroll/token " + fp + " True");
  const std::string config_text = read_file(config_);
  // rfind with position 0 only matches at the start, so this checks that the configuration begins
  // with these three lines.
  EXPECT_EQ(config_text.rfind("org = \"org-test\"\ndaemon_id = \"" + std::string(DAEMON_ID) +
                                  "\"\nmode = \"userspace\"\n",
                              0),
            0u)
      << config_text;
  // The token must not be kept in the configuration once it has been used.
  EXPECT_EQ(config_text.find(std::string(TOKEN)), std::string::npos);

  // run: authenticates with the enrolled id and sends its first heartbeat at once.
  auto daemon = Child::start(spec({"run"}, {{"NO_COLOR", "1"}, {"OSTREL_LOG", "debug"}}));
  ASSERT_TRUE(daemon) << daemon.error();
  const auto hello = relay.event("hello ");
  ASSERT_TRUE(hello) << daemon->output(testing::Stream::Out);
  EXPECT_NE(hello->find(DAEMON_ID), std::string::npos) << *hello;
  const auto beat = relay.control("heartbeat", 20s);
  ASSERT_TRUE(beat) << daemon->output(testing::Stream::Out);
  // Both ids come from the enrollment, not from setup, so this proves `run` read the configuration
  // `enroll` rewrote.
  EXPECT_EQ((*beat)["daemon"], std::string(DAEMON_ID)) << beat->dump();
  EXPECT_EQ((*beat)["org"], "org-test") << beat->dump();
  EXPECT_TRUE(fs::is_directory(dirs.data_dir)) << "run makes its data directory";
  // A clean stop on SIGTERM is expected, with exit code 0 within 20s.
  ASSERT_TRUE(daemon->signal(SIGTERM));
  const auto ended = daemon->wait(20s);
  EXPECT_EQ(ended.exit_code, 0) << ended.describe();

  // uninstall: the configuration, the key and the data directory go.
  const auto uninstall = run({"uninstall", "--yes"});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.describe();
  // The removals are listed in a fixed order: configuration, key, then data directory.
  EXPECT_EQ(uninstall.out,
            "uninstalling ostrel:\n"
            "  \u2022 unload + remove the launchd plist `io.tide-furnace.ostreld` (run by the "
            "packaged uninstaller)\n"
            "  \u2022 removed " +
                config_.string() + "\n  \u2022 removed " + identity.string() +
                "\n  \u2022 removed " + dirs.data_dir.string() +
                "\n  done. re-run `ostreld setup` to reinstall.\n");
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(identity));
  EXPECT_FALSE(fs::exists(dirs.data_dir));
}

}  // namespace
}  // namespace ostreld
