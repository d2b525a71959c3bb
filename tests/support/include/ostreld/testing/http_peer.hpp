#pragma once
// A scripted HTTP/1.1 server for tests (python3's standard library, tests/support/http_peer.py)
// on 127.0.0.1 and a port of the system's choosing, optionally over TLS, that records every
// request it gets; and a throw-away test CA made with the openssl command.
//
//     auto peer = HttpPeer::start(R"({"default": {"status": 200, "body": "hi"}})");
//     ... fetch peer->url("/x") ...
//     auto req = peer->next_request();   // what the server received, in order

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT" + path (https:// when serving TLS).
  std::string url(std::string_view path) const;

  /// The next request the peer recorded, waiting up to `timeout`.
  std::optional<PeerRequest> next_request(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the peer reports that a client left a stalled or flooded reply.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  HttpPeer(Child child, std::uint16_t port, bool tls)
      : child_(std::move(child)), port_(port), tls_(tls) {}
  Child child_;
  std::uint16_t port_;
  bool tls_;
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

/// A fresh empty directory under the system's temporary directory, removed when destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostreld::testing
