// EnrollStatusResponse::from_json over any bytes: an error value whose text ends in a position,
// or a reply that is written back and read to the same value. The same bytes as a 2xx reply
// body give the reply or a malformed-response error, never anything else.
#include <string>
#include <string_view>
#include <variant>

#include "enroll_harness.hpp"
#include "ostreld/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostreld::enroll;
  using ostreld::fuzz::fail;
  return ostreld::fuzz::reply_harness(
      data, size, 200, [](std::string_view text) { return EnrollStatusResponse::from_json(text); },
      [](const EnrollStatusResponse& r) -> std::string {
        const auto* linked = std::get_if<Linked>(&r.kind);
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
      },
      [](std::string_view text, const auto& reply, const ReplyVerdict& verdict) {
        if (verdict.fails_flow)
          fail("a 2xx reply failed the flow", std::string(text));
        if (!reply) {
          if (verdict.result || verdict.result.error().kind() != EnrollError::Kind::Malformed)
            fail("unreadable 2xx body not malformed", std::string(text));
          return;
        }
        if (!verdict.result || !(*verdict.result == *reply))
          fail("verdict differs from the reader", std::string(text));
      });
}
