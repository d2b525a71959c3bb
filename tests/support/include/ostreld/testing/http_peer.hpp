#pragma once
// A scripted HTTP/1.1 server for tests (python3's standard library, tests/support/http_peer.py)
// on 127.0.0.1 and a port of the system's choosing, optionally over TLS, that records every
// request it gets; and a throw-away test CA made with the openssl command. It plays the control
// plane for the HTTP client and enrollment tests and the release host for the update tests.
//
//     auto peer = HttpPeer::start(R"({"default": {"status": 200, "body": "hi"}})", dir);
//     ... fetch peer->url("/x") ...
//     auto req = peer->next_request();   // what the server received, in order
//
//     auto host = HttpPeer::serve_routes(dir);   // routes the test rewrites as it goes
//     host->set_routes({{"/manifest.json", {{"body", "{}"}}}});

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostreld/testing/child.hpp"

namespace ostreld::testing {

/// One request as the peer received it.
struct PeerRequest {
  std::string method;
  /// The request target as sent: a path, or an absolute URL when sent to a proxy.
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

/// A running peer; killed when destroyed.
class HttpPeer {
 public:
  /// Starts the peer with `script` (JSON text, see http_peer.py). `tls` names a certificate
  /// and key file for HTTPS.
  static std::expected<HttpPeer, std::string> start(
      const std::string& script, const std::filesystem::path& dir,
      std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt);
  /// Starts the peer serving the routes in `dir`/routes.json (none at first: every path is a
  /// 404 "not found"), read anew for every request so that `set_routes` takes effect at once.
  static std::expected<HttpPeer, std::string> serve_routes(
      const std::filesystem::path& dir,
      std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt);

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT" + path (https:// when serving TLS).
  std::string url(std::string_view path) const;

  /// The next request the peer recorded, waiting up to `timeout`.
  std::optional<PeerRequest> next_request(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the peer reports that a client left a stalled or flooded reply.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  /// Replaces the routes of a peer started with `serve_routes`, atomically (the peer never reads
  /// half a file). Routes are REPLY objects by path, see http_peer.py.
  void set_routes(const nlohmann::json& routes);
  /// Waits until the peer has been sent its `n`th request (counting from 1) and returns its
  /// method and target ("GET /path"); nullopt at the timeout. Independent of `next_request`.
  std::optional<std::string> wait_for_request(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// The number of requests the peer has been sent so far.
  int requests() const;

 private:
  HttpPeer(Child child, std::uint16_t port, bool tls, std::filesystem::path routes_file)
      : child_(std::move(child)), port_(port), tls_(tls), routes_file_(std::move(routes_file)) {}
  static std::expected<HttpPeer, std::string> launch(
      nlohmann::json script, const std::filesystem::path& dir,
      const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& tls,
      std::filesystem::path routes_file);
  Child child_;
  std::uint16_t port_;
  bool tls_;
  std::filesystem::path routes_file_;
  std::size_t seen_ = 0;
  std::size_t closed_seen_ = 0;
};

/// A CA and a server certificate for 127.0.0.1 and localhost signed by it, as PEM files in a
/// directory.
struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  /// The CA certificate's PEM text.
  std::string ca_pem;
};

/// Makes a fresh CA (named `name`) and server certificate in `dir` with the openssl command.
std::expected<TestCa, std::string> make_test_ca(const std::filesystem::path& dir,
                                                std::string_view name);

}  // namespace ostreld::testing
