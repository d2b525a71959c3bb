// The relay URL rules and the WebSocket client's URL reader over any text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ostreld/tunnel/relay_url.hpp"
#include "ostreld/tunnel/ws_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto checked = ostreld::tunnel::check_relay_url(url);
  if (!checked && checked.error().kind() != ostreld::tunnel::TunnelError::Kind::Connect) {
    std::fprintf(stderr, "relay url fuzz: a refusal that is not Connect\n");
    std::abort();
  }
  if (auto parsed = ostreld::tunnel::parse_ws_url(url)) {
    // What the client would put on the wire holds no byte that could split a header line.
    for (char c : parsed->target + parsed->host_header + parsed->host) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
        std::fprintf(stderr, "relay url fuzz: a control or blank byte reached the request\n");
        std::abort();
      }
    }
    if (parsed->target.empty() || parsed->target.front() != '/') {
      std::fprintf(stderr, "relay url fuzz: a target without its slash\n");
      std::abort();
    }
  }
  return 0;
}
