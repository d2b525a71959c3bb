// Our encodings against an independent JSON implementation (Go's encoding/json in
// tests/peers/wirepeer): the peer must accept every frame and record we write, and we must
// read back the same values from what it writes in its own style.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "ostreld/testing/child.hpp"
#include "ostreld/wsproto/control.hpp"
#include "ostreld/wsproto/frame.hpp"
#include "ostreld/wsproto/open_stream.hpp"

namespace ostreld::wsproto {
namespace {

// Lays frames out as the byte stream the peer reads. Each encoded frame follows its length, given
// as four big-endian bytes.
std::string stream_frames(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    const auto enc = f.encode();
    const auto n = static_cast<std::uint32_t>(enc.size());
    out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
    out.append(enc.begin(), enc.end());
  }
  return out;
}

// Splits the peer's output back into frames using the same big-endian length.
std::vector<Frame> parse_stream_frames(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::size_t n = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 |
                          std::size_t{p[2]} << 8 | std::size_t{p[3]};
    // A partial trailing frame stops the loop; it then fails the final check that every byte was
    // consumed.
    if (at + 4 + n > bytes.size())
      break;
    auto f = Frame::decode(std::span<const std::uint8_t>(p + 4, n));
    // A frame that fails to decode is reported, and at still moves past it, so later frames keep
    // their positions.
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    if (f)
      out.push_back(std::move(*f));
    at += 4 + n;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

core::Uuid uuid(std::string_view s) {
  return core::Uuid::parse(s).value();
}

TEST(GoInterop, RecordsSurviveAnIndependentJsonImplementation) {
  const core::Uuid ws = uuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  const core::DaemonId daemon(uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  // The texts hold HTML-special characters, control characters and multi-byte UTF-8, and the cases
  // include an absent option and both int64 extremes. The peer must accept all of it and write
  // back values equal to these.
  std::vector<ControlMessage> messages = {
      {ControlMessage::OpenWorkspace{ws}},
      {ControlMessage::WorkspaceOpened{ws, false,
                                       "a <b> & \"c\"\n\t\x01\x1f \xe2\x80\xa8 \xc3\xa9"}},
      {ControlMessage::WorkspaceOpened{ws, true, std::nullopt}},
      {ControlMessage::CloseWorkspace{ws}},
      {ControlMessage::Ping{std::numeric_limits<std::int64_t>::min()}},
      {ControlMessage::Ping{std::numeric_limits<std::int64_t>::max()}},
  };
  // Negative zero, tiny, large and the largest float all have to survive the peer's number text
  // unchanged.
  for (float cpu : {0.0f, -0.0f, 0.1f, 12.5f, 1e12f, 1.5e13f, 1e-7f, 3.4028235e38f}) {
    messages.push_back(
        {Heartbeat{daemon, core::OrgId::parse("  org \\ / \b\f").value(),
                   DaemonStatus::degraded("disk \"full\""), core::Tier::MicroVm, "0.1.0", -1,
                   ResourceMetrics{cpu, 1, 18446744073709551615u, 0, 4294967295u}}});
  }
  messages.push_back({Heartbeat{daemon,
                                core::OrgId::parse("acme").value(),
                                {DaemonStatus::State::Untrusted, {}},
                                core::Tier::Container,
                                "0.1.0",
                                1700000000,
                                {}}});
  const OpenStream open{ws, "health"};

  std::vector<Frame> frames;
  for (const auto& m : messages)
    frames.push_back(m.to_frame().value());
  const std::string open_text = open.to_json();
  // The Open frame's payload is the OpenStream JSON, which the peer rewrites in its own style.
  frames.push_back(Frame{{5, FrameKind::Open}, {open_text.begin(), open_text.end()}});
  // A non-text payload, including byte 255 and a lone brace, must come back byte for byte.
  frames.push_back(Frame{{4294967295u, FrameKind::Data}, {0, 1, 2, 255, '{'}});
  frames.push_back(Frame{{5, FrameKind::Close}, {}});
  frames.push_back(Frame{{0, FrameKind::Ping}, {}});

  testing::ChildSpec spec;
  spec.argv = {std::string(OSTRELD_PEERS_DIR) + "/wirepeer"};
  spec.env = testing::base_env();
  spec.stdin_data = stream_frames(frames);
  const auto result = testing::run_child(spec, std::chrono::seconds(20));
  ASSERT_EQ(result.exit_code, 0) << result.describe();

  const auto back = parse_stream_frames(result.out);
  ASSERT_EQ(back.size(), frames.size());
  // Control messages and the Open record are compared as decoded values, because the peer rewrites
  // their text; the other frames are compared byte for byte.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(back[i].header, frames[i].header) << i;
    const std::string payload(back[i].payload.begin(), back[i].payload.end());
    if (i < messages.size()) {
      auto m = ControlMessage::from_json(payload);
      ASSERT_TRUE(m.has_value()) << payload << ": " << m.error().to_string();
      EXPECT_EQ(*m, messages[i]) << payload;
    } else if (frames[i].header.kind == FrameKind::Open) {
      auto o = OpenStream::from_json(back[i].payload);
      ASSERT_TRUE(o.has_value()) << payload << ": " << o.error().to_string();
      EXPECT_EQ(*o, open);
    } else {
      EXPECT_EQ(back[i].payload, frames[i].payload) << i;
    }
  }
  // The peer writes its own style: sorted keys and its escapes, so the texts differ.
  const std::string first(back[1].payload.begin(), back[1].payload.end());
  EXPECT_NE(first.find("\\u003cb\\u003e \\u0026"), std::string::npos) << first;
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(first.rfind("{\"ok\":false,", 0), 0u) << first;
}

}  // namespace
}  // namespace ostreld::wsproto
