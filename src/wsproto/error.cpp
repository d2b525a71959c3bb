/*
 * Builds the frame codec's three error kinds through named constructors, each filling only the
 * fields its kind uses, and renders any of them as a plain message or a debug form.
 */
#include "ostreld/wsproto/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "ostreld/json/debug.hpp"

namespace ostreld::wsproto {

WsprotoError WsprotoError::serialization(std::string message) {
  WsprotoError e(Kind::Serialization);
  e.message_ = std::move(message);
  return e;
}

WsprotoError WsprotoError::truncated(std::size_t need, std::size_t have) {
  WsprotoError e(Kind::Truncated);
  e.need_ = need;
  e.have_ = have;
  return e;
}

WsprotoError WsprotoError::unknown_kind(std::uint8_t byte) {
  WsprotoError e(Kind::UnknownKind);
  e.byte_ = byte;
  return e;
}

std::string WsprotoError::to_string() const {
  switch (kind_) {
    case Kind::Serialization:
      return fmt::format("serialization error: {}", message_);
    case Kind::Truncated:
      return fmt::format("truncated frame: need {} bytes, have {}", need_, have_);
    case Kind::UnknownKind:
      return fmt::format("unknown frame kind: {}", byte_);
  }
  // Reached only when kind_ holds no named enumerator; the result is then empty text.
  return {};
}

std::string WsprotoError::debug() const {
  switch (kind_) {
    case Kind::Serialization:
      // The reader's message goes through json::debug_quoted, while the other two kinds print bare
      // numbers.
      return "Serialization(" + json::debug_quoted(message_) + ")";
    case Kind::Truncated:
      return fmt::format("Truncated {{ need: {}, have: {} }}", need_, have_);
    case Kind::UnknownKind:
      return fmt::format("UnknownKind({})", byte_);
  }
  return {};
}

}  // namespace ostreld::wsproto
