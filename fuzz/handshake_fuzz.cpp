// The session handshake's readers of relay replies: whatever reads must write back and read
// again to the same value, and every refusal carries the reader's position.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>

#include "ostreld/tunnel/handshake.hpp"

namespace {

using ostreld::tunnel::HandshakeChallenge;
using ostreld::tunnel::HandshakeOutcome;

void fail(const char* what) {
  std::fprintf(stderr, "handshake fuzz: %s\n", what);
  std::abort();
}

// Borrows the string's bytes, so the span is valid only while text lives. This holds for a
// temporary passed straight into from_json, since it lasts to the end of the full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Rebuilds a reply in the shape from_json reads; doubled braces are fmt's literal braces. The
// daemon id is placed between quotes without escaping, while the org id and the reason go through
// quoted.
std::string write_outcome(const HandshakeOutcome& outcome) {
  if (auto* a = std::get_if<HandshakeOutcome::Accepted>(&outcome.value)) {
    return fmt::format(
        R"({{"outcome":"accepted","detail":{{"assigned":{{"daemon_id":"{}","org_id":{}}}}}}})",
        a->assigned.daemon_id.to_string(), quoted(a->assigned.org_id.to_string()));
  }
  return fmt::format(R"({{"outcome":"rejected","detail":{{"reason":{}}}}})",
                     quoted(std::get<HandshakeOutcome::Rejected>(outcome.value).reason));
}

// Compares which alternative is held first, then only the fields write_outcome writes.
bool same(const HandshakeOutcome& a, const HandshakeOutcome& b) {
  if (a.value.index() != b.value.index())
    return false;
  if (auto* x = std::get_if<HandshakeOutcome::Accepted>(&a.value)) {
    const auto& y = std::get<HandshakeOutcome::Accepted>(b.value);
    return x->assigned.daemon_id == y.assigned.daemon_id && x->assigned.org_id == y.assigned.org_id;
  }
  return std::get<HandshakeOutcome::Rejected>(a.value).reason ==
         std::get<HandshakeOutcome::Rejected>(b.value).reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);

  if (auto challenge = HandshakeChallenge::from_json(body)) {
    // Writes the nonce back as a JSON array of its numbers and checks that reading it gives the
    // same nonce.
    std::string text = "{\"nonce\":[";
    for (std::size_t i = 0; i < challenge->nonce.size(); ++i) {
      text += fmt::format("{}{}", i ? "," : "", challenge->nonce[i]);
    }
    text += "]}";
    auto again = HandshakeChallenge::from_json(bytes_of(text));
    if (!again || again->nonce != challenge->nonce)
      fail("challenge does not read back");
  } else if (!challenge.error().has_position()) {
    fail("challenge error without position");
  }

  if (auto outcome = HandshakeOutcome::from_json(body)) {
    auto again = HandshakeOutcome::from_json(bytes_of(write_outcome(*outcome)));
    if (!again || !same(*again, *outcome))
      fail("outcome does not read back");
  } else if (!outcome.error().has_position()) {
    fail("outcome error without position");
  }

  // Parsed once per process; the dereference relies on this literal parsing.
  static const auto claimed =
      *ostreld::core::DaemonId::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  auto first = ostreld::tunnel::interpret_first_reply(body);
  if (!first && first.error().to_string().empty())
    fail("empty first-reply error");
  // Whatever the body, an accepted second reply must name the claimed id, not one from the body.
  auto second = ostreld::tunnel::interpret_second_reply(claimed, body);
  if (second && !(second->daemon_id == claimed))
    fail("another id accepted");
  return 0;
}
