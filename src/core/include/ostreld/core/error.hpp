#pragma once
// The top-level error every command hands back to the dispatcher, and the operating-system error
// it (and other modules) carry.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace ostreld::core {

/// An input/output error as the daemon shows it. A system error number displays as its
/// description followed by " (os error N)"; an error without a number (for instance "failed to
/// write whole buffer" or "stream did not contain valid UTF-8") displays as its message alone.
class IoError {
 public:
  /// From a system error code (implicit, so `DaemonError::io(ec)` reads naturally).
  IoError(std::error_code code) : code_(code) {}  // NOLINT(google-explicit-constructor)

  /// An error of the given code with a fixed message of its own instead of the system text.
  static IoError custom(std::errc kind, std::string message);

  /// The error of the last failed system call (`errno`).
  static IoError last_os_error();

  std::error_code code() const { return code_; }
  /// The system error number, or nullopt for an error made with `custom`.
  std::optional<int> os_code() const;
  /// The display text.
  std::string to_string() const;

 private:
  std::error_code code_;
  std::string message_;
};

/// The top-level error of every command; the dispatcher prints its display form.
class DaemonError {
 public:
  enum class Kind : std::uint8_t { Config, AlreadyRunning, Io, Other };

  /// A configuration error; displayed "config error: {message}".
  static DaemonError config(std::string message);
  /// The single-instance lock is held by another process.
  static DaemonError already_running();
  /// An I/O error passed up unchanged; displayed "io error: {error}".
  static DaemonError io(IoError error);
  /// A wrapped error whose message is already complete: a fixed sentence, or a context with the
  /// cause's text written into it ("load identity: {}"). Displayed as the message alone.
  static DaemonError other(std::string message);
  /// A short context laid over a cause: the display shows the context alone; the cause's text is
  /// kept for `cause()` only.
  static DaemonError context(std::string context, std::string cause);

  Kind kind() const { return kind_; }
  /// The message of `Config` and `Other` (empty otherwise).
  const std::string& message() const { return message_; }
  /// The I/O error of `Io`.
  const std::optional<IoError>& io_error() const { return io_; }
  /// The cause's display text of an error made with `context`.
  const std::optional<std::string>& cause() const { return cause_; }

  /// The display form.
  std::string to_string() const;

 private:
  explicit DaemonError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::optional<IoError> io_;
  std::optional<std::string> cause_;
};

}  // namespace ostreld::core
