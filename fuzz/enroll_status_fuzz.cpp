// EnrollStatusResponse::from_json over any bytes: an error value whose text ends in a position,
// or a reply that is written back and read to the same value. The same bytes as a 2xx reply
// body give the reply or a malformed-response error, never anything else.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "ostreld/enroll/enroll.hpp"
#include "ostreld/json/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string write_back(const ostreld::enroll::EnrollStatusResponse& r) {
  const auto* linked = std::get_if<ostreld::enroll::Linked>(&r.kind);
  if (linked == nullptr)
    return R"({"status":"pending"})";
  std::string out = R"({"status":"linked","daemon_id":)";
  ostreld::json::append_string(out, linked->daemon_id.to_string());
  out += R"(,"org_id":)";
  ostreld::json::append_string(out, linked->org_id.to_string());
  out += R"(,"cert_pem":)";
  ostreld::json::append_string(out, linked->cert_pem);
  out += "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostreld::enroll;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = EnrollStatusResponse::from_json(text);
  ostreld::http::Body body;
  body.bytes = std::string(text);
  body.length = size;
  auto verdict = judge_reply(TOKEN_PATH, 200, body);
  if (verdict.fails_flow)
    fail("a 2xx reply failed the flow", std::string(text));
  if (!reply) {
    if (!reply.error().has_position())
      fail("error without position", reply.error().to_string());
    if (verdict.result || verdict.result.error().kind() != EnrollError::Kind::Malformed)
      fail("unreadable 2xx body not malformed", std::string(text));
    return 0;
  }
  if (!verdict.result || !(*verdict.result == *reply))
    fail("verdict differs from the reader", std::string(text));
  const std::string again_text = write_back(*reply);
  auto again = EnrollStatusResponse::from_json(again_text);
  if (!again)
    fail("written reply refused", again.error().to_string() + "\n" + again_text);
  if (!(*again == *reply))
    fail("reply changed on the way back", again_text);
  return 0;
}
