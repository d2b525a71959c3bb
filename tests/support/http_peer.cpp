/*
 * Drives a Python HTTP peer for tests and reads what it saw. The peer is configured by a JSON
 * document written to a numbered file. It prints "listening 1: <port>", "request N: <json>" and
 * "closed N: " lines on stdout, which the methods here wait for through Child::wait_for_line.
 * serve_routes gives the peer a routes file that set_routes later replaces by rename. make_test_ca
 * uses the openssl command to create a CA and a server certificate for TLS runs.
 */
#include "ostreld/testing/http_peer.hpp"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ostreld/testing/files.hpp"

namespace ostreld::testing {

namespace {

// EVP_DecodeBlock counts whole 3-byte groups and treats padding as zero bytes, so one byte is cut
// for each trailing '='. For example, "YQ==" decodes to 3 bytes, minus 2, leaving "a".
std::string decode_b64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0)
    return {};
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=')
    ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string peer_script_path() {
  return std::string(OSTRELD_TEST_SUPPORT_DIR) + "/http_peer.py";
}

}  // namespace

// Matches names without regard to case, as HTTP header names are compared, and returns the first
// match.
std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

std::expected<HttpPeer, std::string> HttpPeer::start(
    const std::string& script, const std::filesystem::path& dir,
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls) {
  nlohmann::json doc = nlohmann::json::parse(script, nullptr, false);
  if (doc.is_discarded())
    return std::unexpected("the peer script is not JSON: " + script);
  return launch(std::move(doc), dir, tls, {});
}

std::expected<HttpPeer, std::string> HttpPeer::serve_routes(
    const std::filesystem::path& dir,
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls) {
  const auto routes_file = dir / "routes.json";
  if (!write_file(routes_file, "{}"))
    return std::unexpected("cannot write " + routes_file.string());
  nlohmann::json doc = {{"routes_file", routes_file.string()},
                        {"default", {{"status", 404}, {"body", "not found"}}}};
  return launch(std::move(doc), dir, tls, routes_file);
}

std::expected<HttpPeer, std::string> HttpPeer::launch(
    nlohmann::json doc, const std::filesystem::path& dir,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& tls,
    std::filesystem::path routes_file) {
  if (tls)
    doc["tls"] = {{"cert", tls->first.string()}, {"key", tls->second.string()}};
  // The counter gives each peer started by this process its own config file, even in the same dir.
  static int counter = 0;
  auto file = dir / ("peer-" + std::to_string(++counter) + ".json");
  if (!write_file(file, doc.dump()))
    return std::unexpected("cannot write " + file.string());
  ChildSpec spec;
  spec.argv = {"python3", peer_script_path(), file.string()};
  spec.env = base_env();
  auto child = Child::start(spec);
  if (!child)
    return std::unexpected(child.error());
  // Waits up to 20 s for the listening line; the port is the number after its ": ".
  auto line = child->wait_for_line(Stream::Out, "listening 1: ", std::chrono::seconds(20));
  if (!line)
    return std::unexpected("the peer did not start: " + child->output(Stream::Err));
  auto port = std::stoi(line->substr(line->find(": ") + 2));
  return HttpPeer(std::move(*child), static_cast<std::uint16_t>(port), tls.has_value(),
                  std::move(routes_file));
}

std::string HttpPeer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Requests are consumed in order. seen_ counts those already returned, so each call waits for the
// next numbered request line. The body arrives base64-encoded in body_b64.
std::optional<PeerRequest> HttpPeer::next_request(std::chrono::milliseconds timeout) {
  std::string needle = "request " + std::to_string(seen_ + 1) + ": ";
  auto line = child_.wait_for_line(Stream::Out, needle, timeout);
  if (!line)
    return std::nullopt;
  ++seen_;
  auto doc = nlohmann::json::parse(line->substr(line->find(": ") + 2));
  PeerRequest r;
  r.method = doc["method"];
  r.target = doc["target"];
  r.version = doc["version"];
  for (const auto& h : doc["headers"])
    r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  r.body = decode_b64(doc["body_b64"].get<std::string>());
  return r;
}

// Counts connection-close lines the same way, in its own counter closed_seen_.
bool HttpPeer::wait_closed(std::chrono::milliseconds timeout) {
  std::string needle = "closed " + std::to_string(closed_seen_ + 1) + ": ";
  if (!child_.wait_for_line(Stream::Out, needle, timeout))
    return false;
  ++closed_seen_;
  return true;
}

// Writes a .tmp file and renames it over the routes file, so the peer never reads a half-written
// file; rename replaces the target in one step within a filesystem.
void HttpPeer::set_routes(const nlohmann::json& routes) {
  const auto temp = routes_file_.string() + ".tmp";
  EXPECT_TRUE(!routes_file_.empty() && write_file(temp, routes.dump()))
      << "set_routes on a peer not serving routes, or cannot write " << temp;
  std::error_code ec;
  std::filesystem::rename(temp, routes_file_, ec);
  EXPECT_FALSE(ec) << "cannot replace " << routes_file_ << ": " << ec.message();
}

// Looks up request n directly without advancing seen_, and returns only "METHOD target".
std::optional<std::string> HttpPeer::wait_for_request(int n, std::chrono::milliseconds timeout) {
  auto line = child_.wait_for_line(Stream::Out, "request " + std::to_string(n) + ": ", timeout);
  if (!line)
    return std::nullopt;
  auto doc = nlohmann::json::parse(line->substr(line->find(": ") + 2));
  return doc["method"].get<std::string>() + " " + doc["target"].get<std::string>();
}

// Counts request lines in all stdout so far, regardless of what next_request has consumed.
int HttpPeer::requests() const {
  std::istringstream in(child_.output(Stream::Out));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.starts_with("request ") ? 1 : 0;
  return n;
}

std::expected<TestCa, std::string> make_test_ca(const std::filesystem::path& dir,
                                                std::string_view name) {
  TestCa ca;
  std::string n(name);
  ca.ca_cert = dir / (n + "-ca.pem");
  auto ca_key = dir / (n + "-ca.key");
  ca.server_cert = dir / (n + "-server.pem");
  ca.server_key = dir / (n + "-server.key");
  auto csr = dir / (n + "-server.csr");
  auto ext = dir / (n + "-server.ext");
  if (!write_file(ext,
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=critical,CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n"))
    return std::unexpected("cannot write " + ext.string());
  std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       ca_key.string(),
       "-out",
       ca.ca_cert.string(),
       "-subj",
       "/CN=" + n + " test CA",
       "-days",
       "2",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.ca_cert.string(), "-CAkey",
       ca_key.string(), "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2",
       "-extfile", ext.string()},
  };
  for (const auto& argv : steps) {
    ChildSpec spec;
    spec.argv = argv;
    spec.env = base_env();
    auto r = run_child(spec, std::chrono::seconds(30));
    // exit_code is empty when openssl was killed by a signal, and that also counts as failure
    // here.
    if (r.exit_code != 0)
      return std::unexpected("openssl failed: " + r.describe());
  }
  ca.ca_pem = read_file(ca.ca_cert);
  return ca;
}

}  // namespace ostreld::testing
