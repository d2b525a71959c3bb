/*
 * Pins how a TunnelError reads in each of its variants: the display text from to_string, the
 * escaped form from debug, and whether source exposes an underlying error. The text variants carry
 * only their message. IoError and WsprotoError values convert into TunnelError: an IoError becomes
 * kind Io and stays reachable as the source, while a WsprotoError becomes kind Proto and keeps
 * only its display text.
 */
#include "ostreld/tunnel/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "ostreld/wsproto/error.hpp"

namespace ostreld::tunnel {
namespace {

TEST(TunnelError, DisplayAndDebugOfEveryTextVariant) {
  struct Case {
    TunnelError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {TunnelError::connect("IO error: refused"), "connect failed: IO error: refused",
       R"(Connect("IO error: refused"))"},
      {TunnelError::tls("bad cert"), "tls error: bad cert", R"(Tls("bad cert"))"},
      {TunnelError::rejected("no \"such\" daemon"), "handshake rejected: no \"such\" daemon",
       R"(Rejected("no \"such\" daemon"))"},
      {TunnelError::auth("nonce mismatch"), "auth/signature error: nonce mismatch",
       R"(Auth("nonce mismatch"))"},
      {TunnelError::mux("mux driver gone"), "mux error: mux driver gone",
       R"(Mux("mux driver gone"))"},
      {TunnelError::proto("frame exceeds stream cap"), "wsproto error: frame exceeds stream cap",
       R"(Proto("frame exceeds stream cap"))"},
      {TunnelError::proto("a\nb\\c\td\x01"), "wsproto error: a\nb\\c\td\x01",
       R"(Proto("a\nb\\c\td\u{1}"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Text variants wrap no underlying error, so source is null for every one of them.
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(TunnelError, IoVariantShowsTheIoErrorAndKeepsItAsSource) {
  // An IoError converts implicitly into a TunnelError of kind Io, and source then hands back that
  // IoError with its kind intact.
  const TunnelError early = core::IoError::early_eof();
  EXPECT_EQ(early.kind(), TunnelError::Kind::Io);
  EXPECT_EQ(early.to_string(), "io error: early eof");
  EXPECT_EQ(early.debug(), R"(Io(Custom { kind: UnexpectedEof, error: "early eof" }))");
  ASSERT_NE(early.source(), nullptr);
  EXPECT_EQ(early.source()->kind(), core::IoErrorKind::UnexpectedEof);

  const TunnelError zero = core::IoError::write_zero();
  EXPECT_EQ(zero.to_string(), "io error: write zero");
  EXPECT_EQ(zero.debug(), "Io(Kind(WriteZero))");

  const TunnelError reset = core::IoError::from_errno(ECONNRESET);
  // The message and the number 104 are those of ECONNRESET on Linux, so this expectation follows
  // that platform's errno values.
  EXPECT_EQ(reset.to_string(), "io error: Connection reset by peer (os error 104)");
  EXPECT_EQ(reset.debug(),
            R"(Io(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }))");
}

TEST(TunnelError, CodecErrorsBecomeProtoWithTheirDisplayText) {
  // A WsprotoError converts into kind Proto. text() is the codec error's own display, and
  // to_string adds the "wsproto error: " prefix in front of it.
  const TunnelError truncated = wsproto::WsprotoError::truncated(4, 0);
  EXPECT_EQ(truncated.kind(), TunnelError::Kind::Proto);
  EXPECT_EQ(truncated.to_string(), "wsproto error: truncated frame: need 4 bytes, have 0");
  EXPECT_EQ(truncated.text(), "truncated frame: need 4 bytes, have 0");

  const TunnelError ser =
      wsproto::WsprotoError::serialization("trailing characters at line 1 column 30");
  EXPECT_EQ(ser.to_string(),
            "wsproto error: serialization error: trailing characters at line 1 column 30");
}

}  // namespace
}  // namespace ostreld::tunnel
