/*
 * Test base that runs the ostreld daemon against a relay process. The relay is created in the
 * constructor from the peers directory. start_daemon builds a daemon home whose relay URL defaults
 * to that relay and spawns the daemon, and TearDown prints the daemon's output on failure before
 * killing both. use_script sends a script to the running relay, and replace_relay swaps in a new
 * relay.
 */
#include "ostreld/testing/daemon_fixture.hpp"

#include <iostream>
#include <utility>

namespace ostreld::testing {
namespace {

// Listens on port 0 by default, so the system picks a free port.
GoRelayOptions relay_options(const std::filesystem::path& peers_dir, std::string script = {},
                             std::string listen = "127.0.0.1:0") {
  GoRelayOptions options;
  options.program = peers_dir / "relay";
  options.listen = std::move(listen);
  options.script = std::move(script);
  return options;
}

}  // namespace

DaemonOnRelayTest::DaemonOnRelayTest(std::string_view temp_tag, std::filesystem::path ostreld,
                                     const std::filesystem::path& peers_dir)
    : peers_dir_(peers_dir),
      ostreld_(std::move(ostreld)),
      relay_(relay_options(peers_dir)),
      temp_(temp_tag) {}

// Output is printed before the kill so that it covers the failure.
void DaemonOnRelayTest::TearDown() {
  if (daemon_ && HasFailure())
    std::cerr << "daemon output:\n" << daemon_->output(Stream::Out) << daemon_->output(Stream::Err);
  if (daemon_)
    kill_daemon(*daemon_);
  relay_.kill();
}

void DaemonOnRelayTest::use_script(const std::string& script) {
  ASSERT_TRUE(relay_.started());
  ASSERT_TRUE(relay_.command("script " + script));
}

// The old relay is killed before the new one is constructed, so the same listen address can be
// reused.
void DaemonOnRelayTest::replace_relay(const std::string& script, const std::string& listen) {
  relay_.kill();
  relay_ = GoRelay(relay_options(peers_dir_, script, listen));
  ASSERT_TRUE(relay_.started()) << "no relay listening on " << listen;
}

// An explicit relay_url in config is kept; otherwise the current relay's URL is used, so
// replace_relay must run before this.
void DaemonOnRelayTest::start_daemon(std::string_view asan_extra, DaemonConfigOptions config) {
  if (config.relay_url.empty())
    config.relay_url = relay_.url();
  auto home = make_daemon_home(dir_, config);
  ASSERT_TRUE(home.has_value()) << home.error();
  home_ = *home;
  auto child = ostreld::testing::start_daemon(ostreld_, home_, asan_extra);
  ASSERT_TRUE(child.has_value()) << child.error();
  daemon_.emplace(std::move(*child));
}

std::optional<std::string> DaemonOnRelayTest::log_line(std::string_view needle,
                                                       std::chrono::milliseconds wait) {
  return daemon_->wait_for_line(Stream::Out, needle, wait);
}

}  // namespace ostreld::testing
