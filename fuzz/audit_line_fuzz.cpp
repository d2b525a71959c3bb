// Any detail, parsed from the input as JSON (or the raw input as one text), is redacted and
// written as an audit line; the line must be one line of valid JSON whose detail reads back as
// the redacted value.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostreld/audit/audit.hpp"

namespace {

using json = nlohmann::json;

void fail(const char* why, const std::string& line) {
  std::fprintf(stderr, "audit line check failed: %s\n%s\n", why, line.c_str());
  std::abort();
}

// Equal, with a non-finite number standing for the null it is written as.
bool same(const json& written, const json& original) {
  if (original.is_number_float() && !std::isfinite(original.get<double>()))
    return written.is_null();
  if (original.is_number() && written.is_number()) {
    if (original.is_number_float() || written.is_number_float())
      return original.get<double>() == written.get<double>();
    return original == written;
  }
  if (original.type() != written.type())
    return false;
  if (original.is_array()) {
    if (original.size() != written.size())
      return false;
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (!same(written[i], original[i]))
        return false;
    }
    return true;
  }
  if (original.is_object()) {
    if (original.size() != written.size())
      return false;
    for (const auto& [k, v] : original.items()) {
      auto it = written.find(k);
      if (it == written.end() || !same(*it, v))
        return false;
    }
    return true;
  }
  return original == written;
}

void check(ostreld::audit::AuditRecord record, bool exact) {
  ostreld::audit::redact_detail(record.detail, 0);
  auto line = ostreld::audit::audit_line(record);
  if (!line)
    fail("not serialised", "");
  if (line->empty() || line->back() != '\n' || line->find('\n') != line->size() - 1)
    fail("not exactly one line", *line);
  json back = json::parse(*line, nullptr, false);
  if (back.is_discarded())
    fail("not valid JSON", *line);
  if (exact && !same(back["detail"], record.detail))
    fail("detail does not read back", *line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  json parsed = json::parse(input, nullptr, false);
  if (!parsed.is_discarded())
    check({1, "heartbeat.send", std::nullopt, true, std::move(parsed)}, true);
  // The raw bytes as a text (any bytes, invalid UTF-8 included) and as a key.
  check({-1, std::string(input), std::nullopt, false, json(std::string(input))}, false);
  check({0, "x", std::nullopt, true, json{{std::string(input), 1}}}, false);
  return 0;
}
