/*
 * Tests the update manifest reader and the checks built on it: `Manifest::deserialize` turns JSON
 * into a `Manifest` or a `UpdateError` of kind Manifest, `is_newer` compares version texts,
 * `find_target` picks a `TargetEntry` by triple, and `verify_artifact` checks downloaded bytes
 * against that entry's size and digest. The error cases pin the exact user-facing text, including
 * the JSON reader's message and its line and column, so changing any wording or check order breaks
 * these tests. A final table fixes the display prefix of every `UpdateError::Kind`.
 */
#include "ostreld/update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace ostreld::update {
namespace {

// A well-formed 64-character digest, for manifests whose digest content does not matter to the
// test.
const std::string SHA = std::string(64, 'a');

std::string manifest_with(std::string_view targets, std::string_view extra = "") {
  // Doubled braces are literal braces in fmt; `extra` is spliced right after "latest", so it must
  // start with a comma, and `targets` is inserted raw as the JSON value of "targets".
  return fmt::format(R"({{"schema":1,"latest":"0.2.0"{},"targets":{}}})", extra, targets);
}

// Collapses a deserialize result into one comparable string: "accepted" on success, else the full
// error text, so a table can hold both outcomes.
std::string error_of(std::string_view body) {
  auto m = Manifest::deserialize(body);
  if (m)
    return "accepted";
  // An EXPECT rather than an ASSERT, since an ASSERT cannot be used in a function returning a
  // value; a wrong kind is reported but the text is still returned and compared.
  EXPECT_EQ(m.error().kind(), UpdateError::Kind::Manifest);
  return m.error().to_string();
}

TEST(Manifest, ACompleteManifestReads) {
  // Unknown fields, at top level and inside a target, must be ignored rather than refused.
  auto m = Manifest::deserialize(fmt::format(
      R"({{"schema":1,"latest":"0.2.0","channel":"stable","released_at":"2026-12-01",)"
      R"("install_sh":"x","unknown":{{"deep":[1,2]}},"targets":{{"x86_64-apple-darwin":)"
      R"({{"url":"https://dl/ostreld","sha256":"{}","size":1048576,"extra":true}}}}}})",
      SHA));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->latest, "0.2.0");
  EXPECT_EQ(m->channel, "stable");
  EXPECT_EQ(m->released_at, "2026-12-01");
  EXPECT_EQ(m->install_sh, "x");
  ASSERT_EQ(m->targets.size(), 1u);
  EXPECT_EQ(m->targets.at("x86_64-apple-darwin"),
            (TargetEntry{"https://dl/ostreld", SHA, 1048576}));
}

// Fields may come in any order; only "latest" is whitespace-checked for emptiness and it is stored
// untrimmed.
TEST(Manifest, OptionalTextsDefaultToEmptyAndLatestStaysAsWritten) {
  auto m = Manifest::deserialize(R"({"targets":{},"latest":" 0.3.0 ","schema":1})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->latest, " 0.3.0 ");
  EXPECT_EQ(m->channel, "");
  EXPECT_EQ(m->released_at, "");
  EXPECT_EQ(m->install_sh, "");
  EXPECT_TRUE(m->targets.empty());
}

TEST(Manifest, ALaterEntryOfATripleWins) {
  // The same triple twice is not a duplicate-field error; the later object replaces the earlier
  // one.
  auto m = Manifest::deserialize(manifest_with(
      R"({"t":{"url":"a","sha256":"1","size":1},"t":{"url":"b","sha256":"2","size":2}})"));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->targets.at("t").url, "b");
}

TEST(Manifest, RefusalsCarryTheReaderMessageAndPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first body is 29 characters long, so column 29 is its closing brace, where the reader
  // notices "targets" is missing. For 4294967296, one above the largest u32, column 20 is its last
  // digit: 1 brace, 8 for `"schema"`, 1 colon, 10 digits. The last three cases pass JSON parsing
  // and fail the later checks; U+3000 and a tab count as blank, so "latest" is empty.
  const Case cases[] = {
      {R"({"schema":1,"latest":"0.2.0"})",
       "manifest: parse json: missing field `targets` at line 1 column 29"},
      {R"({"schema":1,"schema":1,"latest":"0.2.0","targets":{}})",
       "manifest: parse json: duplicate field `schema` at line 1 column 20"},
      {manifest_with(R"({"t":{"url":"a","size":1}})"),
       "manifest: parse json: missing field `sha256` at line 1 column 64"},
      {manifest_with(R"({"t":{"url":"a","url":"b","sha256":"","size":1}})"),
       "manifest: parse json: duplicate field `url` at line 1 column 60"},
      {manifest_with("[]"),
       "manifest: parse json: invalid type: sequence, expected a map at line 1 column 39"},
      {manifest_with(R"({"t":5})"),
       "manifest: parse json: invalid type: integer `5`, expected struct TargetEntry at line 1 "
       "column 45"},
      {manifest_with(R"({"t":{"url":"a","sha256":"","size":-1}})"),
       "manifest: parse json: invalid value: integer `-1`, expected u64 at line 1 column 76"},
      {R"("manifest")",
       "manifest: parse json: invalid type: string \"manifest\", expected struct Manifest at line "
       "1 column 10"},
      {R"({"schema":4294967296,"latest":"1","targets":{}})",
       "manifest: parse json: invalid value: integer `4294967296`, expected u32 at line 1 column "
       "20"},
      {manifest_with("{}") + " x", "manifest: parse json: trailing characters at line 1 column 44"},
      {"", "manifest: parse json: EOF while parsing a value at line 1 column 0"},
      {R"({"schema":2,"latest":"0.2.0","targets":{}})",
       "manifest: unsupported schema 2 (this daemon understands schema 1); refusing to act on it"},
      {R"({"schema":1,"latest":"   ","targets":{}})", "manifest: manifest.latest is empty"},
      {R"({"schema":1,"latest":"\u3000\t","targets":{}})", "manifest: manifest.latest is empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.body), c.error) << c.body;
  // Trailing white space is allowed.
  EXPECT_EQ(error_of(manifest_with("{}") + " \n\t"), "accepted");
}

// Both the schema and "latest" are invalid here; the text naming the schema shows which check runs
// first.
TEST(Manifest, TheSchemaIsCheckedBeforeLatest) {
  EXPECT_EQ(error_of(R"({"schema":0,"latest":"","targets":{}})"),
            "manifest: unsupported schema 0 (this daemon understands schema 1); refusing to act "
            "on it");
}

TEST(IsNewer, ComparesDottedCoresAndSuffixes) {
  struct Case {
    std::string_view latest;
    std::string_view current;
    bool newer;
  };
  // Components compare numerically, so "0.2" beats "0.1.9", and a version with more components is
  // newer even when the extra one is zero. A release is newer than the same core with a "-" or "+"
  // suffix, never the reverse. Leading zeros, a "v" prefix, empty components, signs and an
  // unparsable current all make the answer false. 18446744073709551615 is the largest u64 and
  // still parses; one more overflows and yields false. Surrounding blanks, including U+3000, are
  // ignored.
  const Case cases[] = {
      {"0.1.1", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1.0 ", "0.1.0", false},
      {"0.2", "0.1.9", true},
      {"1.0.1", "1.0", true},
      {"1.0", "1.0.1", false},
      {"1.0.0", "1.0", true},
      {"0.1.0", "0.1.0-rc1", true},
      {"0.1.0-rc2", "0.1.0-rc1", false},
      {"0.2.0-rc1", "0.1.0", true},
      {"0.1.0", "0.1.0+b7", true},
      {"0.1.0+b7", "0.1.0", false},
      {"00.1.0", "0.1.0", false},
      {"v0.2.0", "0.1.0", false},
      {"1..2", "0.1.0", false},
      // Beyond the examples: overflow, empty texts, blanks, signs, a bad current.
      {"18446744073709551615", "1", true},
      {"18446744073709551616", "1", false},
      {"", "0.1.0", false},
      {"\u3000"
       "0.2.0\n",
       "0.1.0", true},
      {"+1", "0.1.0", false},
      {"0.2.", "0.1.0", false},
      {"0.2.0", "garbage", false},
      {"0.1.0-", "0.1.0", false},
      {"0.1.0", "0.1.0-", true},
      {"1.0.0", "0.9+build.1-x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(FindTarget, IsExactAndCaseSensitive) {
  Manifest m;
  m.targets["x86_64-apple-darwin"] = TargetEntry{"u", "s", 1};
  ASSERT_TRUE(find_target(m, "x86_64-apple-darwin").has_value());
  // Only the first letter's case differs, and that is enough to miss; the error names the triple
  // as asked.
  auto missing = find_target(m, "X86_64-apple-darwin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "no artifact for target triple X86_64-apple-darwin in manifest");
}

TEST(VerifyArtifact, SizeThenDigest) {
  const std::string data = "hello";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  // The digest `sha256_hex` is expected to give for the five bytes, checked on the next line
  // before it is used as the reference.
  const std::string hex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(sha256_hex(bytes), hex);

  struct Case {
    std::uint64_t size;
    std::string sha;
    std::string error;  // empty: verifies
  };
  std::string upper = hex;
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The manifest digest may differ in letter case and carry surrounding blanks, including U+3000,
  // but a "sha256:" prefix is not stripped and a short or wrong digest fails. The error shows the
  // computed hex, then the manifest text as given. Size is checked first: the last case has an
  // invalid digest but reports only the size mismatch.
  const Case cases[] = {
      {5, hex, ""},
      {5, upper + "\n", ""},
      {5, " \t" + hex + "\u3000", ""},
      {5, "sha256:" + hex,
       "integrity check failed: sha256 " + hex + " != manifest sha256 sha256:" + hex},
      {5, hex.substr(1),
       "integrity check failed: sha256 " + hex + " != manifest sha256 " + hex.substr(1)},
      {5, std::string(64, '0'),
       "integrity check failed: sha256 " + hex + " != manifest sha256 " + std::string(64, '0')},
      {6, hex, "integrity check failed: size 5 != manifest size 6"},
      {4, "not even hex", "integrity check failed: size 5 != manifest size 4"},
  };
  for (const auto& c : cases) {
    auto r = verify_artifact(bytes, TargetEntry{"u", c.sha, c.size});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sha << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.sha;
      EXPECT_EQ(r.error().kind(), UpdateError::Kind::Integrity);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(VerifyArtifact, OnlyAsciiLettersFold) {
  // U+212A KELVIN SIGN folds to 'k' under full Unicode case folding; here it must not match.
  const std::string data;
  // The digest of zero bytes, compared with a zero-size entry so the size check passes and only
  // the digest decides.
  const std::string hex = sha256_hex({});
  std::string odd = hex;
  // Replaces one ASCII character with a three-byte UTF-8 sequence, so the text is also no longer
  // 64 bytes long.
  odd.replace(0, 1, "\u212A");
  EXPECT_FALSE(verify_artifact({}, TargetEntry{"u", odd, 0}).has_value());
  EXPECT_TRUE(verify_artifact({}, TargetEntry{"u", hex, 0}).has_value());
}

TEST(UpdateErrorText, EveryDisplay) {
  using K = UpdateError::Kind;
  // Every kind's prefix; NoArtifact alone puts its detail text mid-sentence.
  const std::pair<K, std::string> cases[] = {
      {K::FetchManifest, "fetch manifest: x"},
      {K::Manifest, "manifest: x"},
      {K::NoArtifact, "no artifact for target triple x in manifest"},
      {K::DownloadBinary, "download binary: x"},
      {K::Integrity, "integrity check failed: x"},
      {K::Apply, "apply update: x"},
      {K::Unsupported, "self-replace is not supported on this platform: x"},
      {K::Restart, "restart service after update: x"},
  };
  for (const auto& [kind, text] : cases)
    EXPECT_EQ(UpdateError(kind, "x").to_string(), text);
}

}  // namespace
}  // namespace ostreld::update
