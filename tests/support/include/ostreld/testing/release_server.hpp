#pragma once
// A release host for the self-update tests: tests/support/release_server/release_server.py as a
// child process on 127.0.0.1, serving routes the test writes (a manifest, artifacts, failures),
// optionally over TLS with a CA the test makes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostreld/testing/child.hpp"

namespace ostreld::testing {

/// A CA and a server certificate for 127.0.0.1 and localhost signed by it, made with the
/// `openssl` tool in `dir`: ca.pem, server.pem and server.key. False (with the tool's output
/// in `why`) when it fails.
bool make_test_ca(const std::filesystem::path& dir, std::string* why = nullptr);

/// The server. Its routes live in `dir`/routes.json; see the script for their form. Destroying
/// it kills the process.
class ReleaseServer {
 public:
  /// Starts the server; with `tls`, over TLS with `dir`/server.pem and server.key.
  explicit ReleaseServer(std::filesystem::path dir, bool tls = false);

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}{path}" (https:// with TLS).
  std::string url(std::string_view path) const;

  /// Replaces the routes (atomically: the server never reads half a file).
  void set_routes(const nlohmann::json& routes);

  /// Waits until the server has been asked its `n`th request (counting from 1) and returns its
  /// "GET /path" text; nullopt at the timeout.
  std::optional<std::string> wait_for_request(int n, std::chrono::milliseconds timeout =
                                                         std::chrono::seconds(20));
  /// The number of requests seen so far.
  int requests() const;

 private:
  std::filesystem::path dir_;
  bool tls_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace ostreld::testing
