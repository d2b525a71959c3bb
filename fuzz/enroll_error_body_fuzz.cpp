// ErrorBody::from_json over any bytes: an error value whose text ends in a position, or a body
// that is written back and read to the same value. The same bytes as a non-2xx reply always
// fail the flow with a rejection or the burned-token error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostreld/enroll/enroll.hpp"
#include "ostreld/json/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostreld::enroll;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto err = ErrorBody::from_json(text);
  ostreld::http::Body body;
  body.bytes = std::string(text);
  body.length = size;
  auto verdict = judge_reply(TOKEN_PATH, 400, body);
  if (!verdict.fails_flow || verdict.result)
    fail("an error reply did not fail the flow", std::string(text));
  const auto kind = verdict.result.error().kind();
  if (kind != EnrollError::Kind::Rejected && kind != EnrollError::Kind::TokenBurned)
    fail("an error reply gave another kind", verdict.result.error().to_string());
  if (!err) {
    if (!err.error().has_position())
      fail("error without position", err.error().to_string());
    if (kind != EnrollError::Kind::Rejected ||
        verdict.result.error().text().rfind("http 400: ", 0) != 0)
      fail("unreadable error body not shown as the page", verdict.result.error().to_string());
    return 0;
  }
  if ((err->code == "token_burned") != (kind == EnrollError::Kind::TokenBurned))
    fail("token_burned decided wrongly", std::string(text));
  std::string again_text = "{\"code\":";
  ostreld::json::append_string(again_text, err->code);
  again_text += ",\"message\":";
  ostreld::json::append_string(again_text, err->message);
  again_text += "}";
  auto again = ErrorBody::from_json(again_text);
  if (!again)
    fail("written body refused", again.error().to_string() + "\n" + again_text);
  if (!(*again == *err))
    fail("body changed on the way back", again_text);
  return 0;
}
