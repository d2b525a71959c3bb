/*
 * Serves release files over HTTP or HTTPS for tests through a python3 child configured by a
 * routes.json that set_routes can rewrite while it runs; make_test_ca makes the CA and the server
 * certificate and key that TLS mode reads from the same directory. The constructor takes the
 * chosen port from the child's "port N" line, and wait_for_request and requests read the child's
 * "request" lines.
 */
#include "ostreld/testing/release_server.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ostreld::testing {

namespace fs = std::filesystem;

// /bin/sh runs with set -e, so the first failing openssl step stops the script and its description
// goes to *why when why is given.
bool make_test_ca(const fs::path& dir, std::string* why) {
  const std::string d = dir.native();
  const std::string script = fmt::format(
      "set -e; cd '{}'\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=ostreld-test-ca -keyout ca.key -out ca.pem 2>&1\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost -keyout server.key -out server.csr 2>&1\n"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.pem 2>&1\n",
      d);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  auto r = run_child(spec);
  if (r.exit_code != 0) {
    if (why != nullptr)
      *why = r.describe();
    return false;
  }
  return true;
}

ReleaseServer::ReleaseServer(fs::path dir, bool tls) : dir_(std::move(dir)), tls_(tls) {
  // An empty routes file is written before the child starts, so it has a file to read from the
  // first moment.
  set_routes(nlohmann::json::object());
  ChildSpec spec;
  spec.argv = {"python3", OSTRELD_RELEASE_SERVER, (dir_ / "routes.json").native()};
  if (tls_) {
    spec.argv.push_back("--tls");
    spec.argv.push_back((dir_ / "server.pem").native());
    spec.argv.push_back((dir_ / "server.key").native());
  }
  auto child = Child::start(spec);
  if (!child)
    return;
  child_.emplace(std::move(*child));
  auto line = child_->wait_for_line(Stream::Out, "port ", std::chrono::seconds(20));
  if (line && line->starts_with("port "))
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

std::string ReleaseServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void ReleaseServer::set_routes(const nlohmann::json& routes) {
  const fs::path temp = dir_ / "routes.json.tmp";
  // Writing a temporary file and renaming it over routes.json lets a reader see the old or the new
  // routes, never a half-written file.
  std::ofstream(temp, std::ios::binary) << routes.dump();
  fs::rename(temp, dir_ / "routes.json");
}

std::optional<std::string> ReleaseServer::wait_for_request(int n,
                                                           std::chrono::milliseconds timeout) {
  if (!child_)
    return std::nullopt;
  auto line = child_->wait_for_line(Stream::Out, fmt::format("request {} ", n), timeout);
  if (!line)
    return std::nullopt;
  const std::string prefix = fmt::format("request {} ", n);
  // Returns the rest of the line after "request <n> ".
  return line->substr(line->find(prefix) + prefix.size());
}

int ReleaseServer::requests() const {
  if (!child_)
    return 0;
  std::istringstream in(child_->output(Stream::Out));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.starts_with("request ") ? 1 : 0;
  return n;
}

}  // namespace ostreld::testing
