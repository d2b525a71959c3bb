/*
 * Checks that the certificates built into TlsRoots match the .crt files in one directory exactly
 * and contain none of the .crt files from a second directory, searched recursively. Both sides are
 * reduced to base64 bodies with white space removed and then sorted or put in a set, so line ends,
 * file order and how the files were joined do not matter.
 */
#include "ostreld/core/tls_roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ostreld/testing/files.hpp"

namespace ostreld::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view PEM_END = "-----END CERTIFICATE-----";

// The base64 bodies of the PEM certificate blocks in `pem`, white space removed, so the
// comparison does not depend on line ends or on how the files were joined.
std::vector<std::string> certificates(std::string_view pem) {
  std::vector<std::string> out;
  // The next search starts at the position set after the END marker, so a block's own text is
  // never scanned twice.
  for (std::size_t at = pem.find(PEM_BEGIN); at != pem.npos; at = pem.find(PEM_BEGIN, at)) {
    at += PEM_BEGIN.size();
    auto end = pem.find(PEM_END, at);
    // A BEGIN with no END records a failure and stops, returning the blocks found before it.
    if (end == pem.npos) {
      ADD_FAILURE() << "unterminated certificate block";
      break;
    }
    std::string body;
    for (char c : pem.substr(at, end - at)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
        body += c;
    }
    out.push_back(std::move(body));
    at = end + PEM_END.size();
  }
  return out;
}

// Every certificate in the .crt files under `dir` (recursively when asked).
std::vector<std::string> certificates_in(const fs::path& dir, bool recursive) {
  std::vector<std::string> out;
  // With the error code, a missing or unreadable directory yields an empty list instead of
  // throwing.
  std::error_code ec;
  auto add = [&](const fs::directory_entry& e) {
    if (e.is_regular_file() && e.path().extension() == ".crt") {
      auto certs = certificates(read_file(e.path()));
      // Each .crt file must hold at least one block, so a file read as empty or garbled does not
      // pass silently.
      EXPECT_FALSE(certs.empty()) << e.path();
      out.insert(out.end(), certs.begin(), certs.end());
    }
  };
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      add(e);
  } else {
    for (const auto& e : fs::directory_iterator(dir, ec))
      add(e);
  }
  return out;
}

TEST(BuiltinRoots, AreExactlyTheMozillaRootsTheyWereBuiltFrom) {
  auto embedded = certificates(TlsRoots::builtin().pem());
  auto shipped = certificates_in(OSTRELD_ROOTS_DIR, false);
  // The lower bound stops two empty lists, for example from a wrong directory, from comparing
  // equal.
  ASSERT_GT(shipped.size(), 100u) << "too few roots in " << OSTRELD_ROOTS_DIR;
  std::sort(embedded.begin(), embedded.end());
  std::sort(shipped.begin(), shipped.end());
  EXPECT_EQ(embedded, shipped);
  // The embedded text must end with an END marker and a newline.
  EXPECT_TRUE(TlsRoots::builtin().pem().ends_with(std::string(PEM_END) + "\n"));
}

TEST(BuiltinRoots, HoldNoLocallyAddedCertificate) {
  auto embedded = certificates(TlsRoots::builtin().pem());
  std::set<std::string> builtin(embedded.begin(), embedded.end());
  for (const auto& local : certificates_in(OSTRELD_LOCAL_CA_DIR, true))
    EXPECT_FALSE(builtin.contains(local))
        << "a locally added CA is built in: " << local.substr(0, 64);
}

}  // namespace
}  // namespace ostreld::core
