#pragma once
// The fixture of the black-box runs of `ostreld run` against the Go test relay: a relay, an
// enrolled daemon home in a temporary folder pointing at it, and the daemon started on them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ostreld/testing/child.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::testing {

/// A Go relay (default script until told otherwise) started with the fixture, and the daemon a
/// test starts on it. At the end of a failed test the daemon's output goes to standard error;
/// the daemon, its workspace processes and the relay are killed.
class DaemonOnRelayTest : public ::testing::Test {
 protected:
  /// `ostreld` is the daemon's executable, `peers_dir` the folder of the built Go peers; the
  /// temporary folder is named after `temp_tag`.
  DaemonOnRelayTest(std::string_view temp_tag, std::filesystem::path ostreld,
                    const std::filesystem::path& peers_dir);

  void TearDown() override;

  /// Sets the relay's script for the next connections; a relay that did not start or refuses
  /// is a fatal failure.
  void use_script(const std::string& script);

  /// Kills the relay and starts a new one on `listen` (a killed relay's address is taken over)
  /// that runs `script` from its first connection.
  void replace_relay(const std::string& script, const std::string& listen = "127.0.0.1:0");

  /// Makes the daemon home in `dir_` for `config` (an empty `relay_url` is the relay's ws://
  /// URL) and starts the daemon on it, `asan_extra` added to its `ASAN_OPTIONS`.
  void start_daemon(std::string_view asan_extra = {}, DaemonConfigOptions config = {});

  /// The next line of the daemon's log that contains `needle`.
  std::optional<std::string> log_line(std::string_view needle,
                                      std::chrono::milliseconds wait = RELAY_WAIT);

  std::filesystem::path peers_dir_;
  std::filesystem::path ostreld_;
  GoRelay relay_;
  TempDir temp_;
  std::optional<Child> daemon_;
  std::filesystem::path dir_ = temp_ / "home";
  DaemonHome home_;
};

}  // namespace ostreld::testing
