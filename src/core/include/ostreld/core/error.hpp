#pragma once
// The top-level error every command hands back to the dispatcher, and the input/output error it
// (and every other module, the tunnel layer included) carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ostreld::core {

/// The category of an I/O failure. Each kind has a debug name (`UnexpectedEof`) and a display
/// text ("unexpected end of file").
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

/// The debug name of a kind, e.g. "WriteZero".
std::string_view debug_name(IoErrorKind kind);
/// The display text of a kind, e.g. "write zero".
std::string_view display_text(IoErrorKind kind);
/// The kind an errno value falls in (`Uncategorized` for the rest).
IoErrorKind kind_of_errno(int errno_value);

/// An input/output failure of a file, a byte stream or the operating system. Three shapes:
/// - an OS error (an errno value): shown "Connection reset by peer (os error 104)", debug
///   `Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }`;
/// - a bare kind: shown as the kind's text ("write zero"), debug `Kind(WriteZero)`;
/// - a kind with a message of its own: shown as the message ("early eof", "failed to write
///   whole buffer"), debug `Custom { kind: UnexpectedEof, error: "early eof" }`.
class IoError {
 public:
  /// From an error code (implicit, so `DaemonError::io(ec)` reads naturally): codes of the
  /// system or generic category become OS errors; any other category becomes a custom error of
  /// kind `Other` with the category's message (callers that know better, such as an end of
  /// stream, map those codes themselves).
  IoError(std::error_code code);  // NOLINT(google-explicit-constructor)

  static IoError from_kind(IoErrorKind kind);
  static IoError custom(IoErrorKind kind, std::string message);
  /// An error of the given code with a fixed message of its own instead of the system text.
  static IoError custom(std::errc code, std::string message);
  static IoError from_errno(int errno_value);
  /// The same as the constructor, by name.
  static IoError from_error_code(const std::error_code& code) { return IoError(code); }
  /// The error of the last failed system call (`errno`).
  static IoError last_os_error();

  /// The end of a stream inside a unit that had to be read whole: `UnexpectedEof`, "early eof".
  static IoError early_eof();
  /// A write that accepted no bytes: the bare kind `WriteZero`.
  static IoError write_zero();

  IoErrorKind kind() const { return kind_; }
  /// The errno value of an OS error.
  std::optional<int> os_code() const { return os_code_; }
  /// The error code an OS error or a `custom(std::errc, ...)` error was made from (generic
  /// category); empty for the other shapes.
  std::error_code code() const { return code_; }

  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::optional<std::string> message,
          std::error_code code)
      : kind_(kind), os_code_(os_code), message_(std::move(message)), code_(code) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::optional<std::string> message_;
  std::error_code code_;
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
