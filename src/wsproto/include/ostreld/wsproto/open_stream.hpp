#pragma once
// The record in the first frame (kind Open) of every data stream.

#include <cstdint>
#include <span>
#include <string>

#include "ostreld/core/ids.hpp"
#include "ostreld/json/reader.hpp"

namespace ostreld::wsproto {

/// Which workspace and channel a data stream is for. The channel is any text here; which
/// channels exist is the data-stream handler's business.
struct OpenStream {
  core::Uuid workspace;
  std::string channel;

  /// Reads the payload of an Open frame: an object (any key order, other keys skipped) or
  /// the array `[workspace, channel]`; the workspace in any standard UUID text form.
  static json::Result<OpenStream> from_json(std::span<const std::uint8_t> payload);
  /// `{"workspace":"U","channel":"T"}`, the form the relay sends.
  std::string to_json() const;

  friend bool operator==(const OpenStream&, const OpenStream&) = default;
};

}  // namespace ostreld::wsproto
