// ErrorBody::from_json over any bytes: an error value whose text ends in a position, or a body
// that is written back and read to the same value. The same bytes as a non-2xx reply always
// fail the flow with a rejection or the burned-token error.
#include <string>
#include <string_view>

#include "enroll_harness.hpp"
#include "ostreld/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostreld::enroll;
  using ostreld::fuzz::fail;
  return ostreld::fuzz::reply_harness(
      data, size, 400, [](std::string_view text) { return ErrorBody::from_json(text); },
      [](const ErrorBody& err) {
        std::string out = "{\"code\":";
        ostreld::json::append_string(out, err.code);
        out += ",\"message\":";
        ostreld::json::append_string(out, err.message);
        out += "}";
        return out;
      },
      [](std::string_view text, const auto& err, const ReplyVerdict& verdict) {
        if (!verdict.fails_flow || verdict.result)
          fail("an error reply did not fail the flow", std::string(text));
        const auto kind = verdict.result.error().kind();
        if (kind != EnrollError::Kind::Rejected && kind != EnrollError::Kind::TokenBurned)
          fail("an error reply gave another kind", verdict.result.error().to_string());
        if (!err) {
          if (kind != EnrollError::Kind::Rejected ||
              verdict.result.error().text().rfind("http 400: ", 0) != 0)
            fail("unreadable error body not shown as the page", verdict.result.error().to_string());
          return;
        }
        if ((err->code == "token_burned") != (kind == EnrollError::Kind::TokenBurned))
          fail("token_burned decided wrongly", std::string(text));
      });
}
