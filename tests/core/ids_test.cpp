#include "ostreld/core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/version.hpp"

namespace ostreld::core {
namespace {

constexpr std::string_view CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct UuidText {
  std::string_view input;
  std::string_view canonical;
};

class UuidAccepts : public ::testing::TestWithParam<UuidText> {};

TEST_P(UuidAccepts, EveryStandardFormReadsBackHyphenatedLowerCase) {
  auto id = DaemonId::parse(GetParam().input);
  ASSERT_TRUE(id.has_value()) << GetParam().input << ": " << id.error().to_string();
  EXPECT_EQ(id->to_string(), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UuidAccepts,
    ::testing::Values(UuidText{"67e5504410b1426f9247bb680e5fe0c8", CANONICAL},
                      UuidText{"67E5504410B1426F9247BB680E5FE0C8", CANONICAL},
                      UuidText{CANONICAL, CANONICAL},
                      UuidText{"67E55044-10B1-426F-9247-BB680E5FE0C8", CANONICAL},
                      UuidText{"{67e55044-10b1-426f-9247-bb680e5fe0c8}", CANONICAL},
                      UuidText{"urn:uuid:67e55044-10b1-426F-9247-bb680e5fe0c8", CANONICAL},
                      UuidText{"00000000-0000-0000-0000-000000000000",
                               "00000000-0000-0000-0000-000000000000"}));

struct UuidRefusal {
  std::string_view input;
  std::string_view message;
};

class UuidRefuses : public ::testing::TestWithParam<UuidRefusal> {};

TEST_P(UuidRefuses, WithTheParsersOwnMessage) {
  auto id = Uuid::parse(GetParam().input);
  ASSERT_FALSE(id.has_value()) << GetParam().input;
  EXPECT_EQ(id.error().to_string(), GetParam().message);
  EXPECT_EQ(id.error().reader_message(), "UUID parsing failed: " + std::string(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, UuidRefuses,
    ::testing::Values(
        UuidRefusal{"", "invalid length: found 0"},
        UuidRefusal{"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
        UuidRefusal{"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
        UuidRefusal{"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 32"},
        UuidRefusal{"x7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `x` at 1"},
        UuidRefusal{"{67e55044-10b1-426f-9247-bb680e5fe0cZ}", "invalid character: found `Z` at 37"},
        UuidRefusal{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c?",
                    "invalid character: found `?` at 45"},
        UuidRefusal{"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                    "invalid character: found `U` at 1"},
        UuidRefusal{"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
                    "invalid character: found `\xc3\xa9` at 35"},
        UuidRefusal{"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        UuidRefusal{"67e55044-10b1-426f-9247-bb68-0e5fe0c8",
                    "invalid group count: expected 5, found 6"},
        UuidRefusal{"{67e5504410b1426f9247bb680e5fe0c8}",
                    "invalid group count: expected 5, found 1"},
        UuidRefusal{"67e5504-410b1-426f-9247-bb680e5fe0c8",
                    "invalid group length in group 0: expected 8, found 7"},
        UuidRefusal{"67e55044-10b-1426f-9247-bb680e5fe0c8",
                    "invalid group length in group 1: expected 4, found 3"},
        UuidRefusal{"67e55044-10b1-426f9-247-bb680e5fe0c8",
                    "invalid group length in group 2: expected 4, found 5"},
        UuidRefusal{"67e55044-10b1-426f-92477-bb680e5fe0c",
                    "invalid group length in group 3: expected 4, found 5"},
        UuidRefusal{"67e55044-10b1-426f-9247-bb680e5fe0c8a",
                    "invalid group length in group 4: expected 12, found 13"},
        UuidRefusal{"{67e55044-10b1-426f-9247-bb680e5fe0c}",
                    "invalid group length in group 4: expected 12, found 11"}));

TEST(UuidBytes, SixteenBytesOnly) {
  std::vector<std::uint8_t> bytes(16);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 17);
  auto id = DaemonId::from_bytes(bytes);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id->debug(), "DaemonId(00112233-4455-6677-8899-aabbccddeeff)");

  bytes.push_back(0);
  auto too_long = DaemonId::from_bytes(bytes);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().reader_message(),
            "UUID parsing failed: invalid length: expected 16 bytes, found 17");
}

TEST(UuidV4, RandomVersionFourWithTheStandardVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    auto text = u.to_string();
    EXPECT_EQ(Uuid::parse(text).value(), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

struct OrgCase {
  std::string_view input;
  bool accepted;
};

class OrgIdWhiteSpace : public ::testing::TestWithParam<OrgCase> {};

TEST_P(OrgIdWhiteSpace, BlankAfterTrimmingIsRefusedOtherwiseKeptVerbatim) {
  auto org = OrgId::parse(GetParam().input);
  ASSERT_EQ(org.has_value(), GetParam().accepted);
  if (org) {
    EXPECT_EQ(org->to_string(), GetParam().input);
  } else {
    EXPECT_EQ(org.error().kind(), IdError::Kind::InvalidIdentifier);
    EXPECT_EQ(org.error().to_string(), "invalid identifier: empty org id");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrgIdWhiteSpace,
    ::testing::Values(OrgCase{"", false}, OrgCase{"   ", false}, OrgCase{"\t", false},
                      OrgCase{"\n\v\f\r", false}, OrgCase{"\u3000", false},
                      OrgCase{"\u0085\u00a0\u1680", false},
                      OrgCase{"\u2000\u2005\u200a\u2028\u2029\u202f\u205f", false},
                      OrgCase{"\u200b", true}, OrgCase{"\ufeff", true}, OrgCase{"  acme", true},
                      OrgCase{"acme\u3000", true}, OrgCase{"\u2003a\u2003", true},
                      OrgCase{"\xff", true}));

TEST(OrgId, LeadingBlanksMakeADifferentId) {
  auto plain = OrgId::parse("acme").value();
  auto padded = OrgId::parse("  acme").value();
  EXPECT_NE(plain, padded);
  EXPECT_EQ(padded.to_string(), "  acme");
}

TEST(OrgId, DebugForms) {
  auto org = OrgId::parse("ac\"me\n").value();
  EXPECT_EQ(org.debug(), R"(OrgId("ac\"me\n"))");
  EXPECT_EQ(debug_optional(org), R"(Some(OrgId("ac\"me\n")))");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
}

TEST(Tier, NamesIndexesAndBackendOrder) {
  struct Row {
    Tier tier;
    std::string_view name;
    std::string_view debug;
    std::uint8_t backend_index;
  };
  for (const Row& r : {Row{Tier::MicroVm, "micro_vm", "MicroVm", 2},
                       Row{Tier::Container, "container", "Container", 1},
                       Row{Tier::Process, "process", "Process", 0}}) {
    EXPECT_EQ(r.tier.name(), r.name);
    EXPECT_EQ(r.tier.debug_name(), r.debug);
    EXPECT_EQ(Tier::from_name(r.name).value(), r.tier);
    EXPECT_EQ(Tier::from_backend_index(r.backend_index), r.tier);
    EXPECT_EQ(Tier::from_index(static_cast<std::uint8_t>(r.tier)).value(), r.tier);
  }
  EXPECT_EQ(Tier::from_name("Process").error(),
            "unknown variant `Process`, expected one of `micro_vm`, `container`, `process`");
  EXPECT_EQ(Tier::from_index(3).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(Mode, CaseSensitiveNames) {
  EXPECT_EQ(Mode::from_name("userspace").value(), Mode::Userspace);
  EXPECT_EQ(Mode::from_name("kernel").value(), Mode::Kernel);
  EXPECT_EQ(Mode(Mode::Kernel).name(), "kernel");
  EXPECT_EQ(Mode(Mode::Kernel).debug_name(), "Kernel");
  EXPECT_EQ(Mode(Mode::Userspace).debug_name(), "Userspace");
  EXPECT_EQ(Mode::from_name("Kernel").error(),
            "unknown variant `Kernel`, expected `userspace` or `kernel`");
}

TEST(DaemonError, DisplayForms) {
  EXPECT_EQ(DaemonError::config("relay_url must not be empty").to_string(),
            "config error: relay_url must not be empty");
  EXPECT_EQ(DaemonError::already_running().to_string(), "another instance is already running");
  EXPECT_EQ(DaemonError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(DaemonError::io(IoError::custom(std::errc::io_error, "failed to write whole buffer"))
                .to_string(),
            "io error: failed to write whole buffer");
  EXPECT_EQ(DaemonError::other("load identity: key file permissions too open (want 0600): 644")
                .to_string(),
            "load identity: key file permissions too open (want 0600): 644");
  auto ctx = DaemonError::context("open control stream", "mux error: connection closed");
  EXPECT_EQ(ctx.to_string(), "open control stream");
  EXPECT_EQ(ctx.kind(), DaemonError::Kind::Other);
  EXPECT_EQ(ctx.cause().value(), "mux error: connection closed");
}

TEST(Constants, VersionTargetAndEndpoints) {
  EXPECT_EQ(VERSION, "0.1.0");
  EXPECT_EQ(TARGET_TRIPLE, "x86_64-apple-darwin");
  EXPECT_EQ(DEFAULT_RELAY_URL, "wss://relay.tide-furnace.io");
  EXPECT_EQ(DEFAULT_CONTROL_PLANE_URL, "https://api.tide-furnace.io");
  EXPECT_EQ(DEFAULT_UPDATE_MANIFEST_URL, "https://downloads.tide-furnace.io/manifest.json");
  EXPECT_EQ(ENROLLMENT_TOKEN_PREFIX, "tf_");
}

}  // namespace
}  // namespace ostreld::core
