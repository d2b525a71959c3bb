#include "ostreld/core/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "ostreld/core/encoding.hpp"

namespace ostreld::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  auto v = unhex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// RFC 8032 section 7.1.
struct Rfc8032Vector {
  std::string_view name;
  std::string_view secret;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

constexpr Rfc8032Vector VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

class Rfc8032 : public ::testing::TestWithParam<Rfc8032Vector> {};

TEST_P(Rfc8032, DerivesThePublicKeyAndSignsDeterministically) {
  const auto& v = GetParam();
  auto seed = unhex_array<32>(v.secret);
  auto id = Identity::from_seed(seed);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(hex_lower(id->public_key()), v.public_key);
  auto message = unhex(v.message);
  auto sig = id->sign(message);
  EXPECT_EQ(hex_lower(sig), v.signature);
  EXPECT_EQ(id->sign(message), sig);
  EXPECT_TRUE(verify_signature(id->public_key(), message, sig));
}

TEST_P(Rfc8032, VerificationRefusesAnyAlteration) {
  const auto& v = GetParam();
  auto pk = unhex_array<32>(v.public_key);
  auto sig = unhex_array<64>(v.signature);
  auto message = unhex(v.message);
  ASSERT_TRUE(verify_signature(pk, message, sig));

  auto bad_sig = sig;
  bad_sig[10] ^= 0x01;
  EXPECT_FALSE(verify_signature(pk, message, bad_sig));
  auto bad_s = sig;
  bad_s[40] ^= 0x01;
  EXPECT_FALSE(verify_signature(pk, message, bad_s));
  auto longer = message;
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(pk, longer, sig));
  auto other_pk = pk;
  other_pk[0] ^= 0x01;
  EXPECT_FALSE(verify_signature(other_pk, message, sig));
}

TEST_P(Rfc8032, NonCanonicalSIsRefused) {
  // S + L gives the same equation but is not the canonical encoding; strict verification
  // must refuse it.
  const auto& v = GetParam();
  auto pk = unhex_array<32>(v.public_key);
  auto sig = unhex_array<64>(v.signature);
  auto l = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_signature(pk, unhex(v.message), sig));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(VECTORS));

TEST(IdentityForms, FingerprintAndBase64OfTheFirstVector) {
  auto id = Identity::from_seed(
      unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(id.has_value());
  // Computed independently (sha256sum, base64 of the raw bytes).
  EXPECT_EQ(id->fingerprint(), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(key_fingerprint(id->public_key()), id->fingerprint());
  EXPECT_EQ(id->public_key_b64(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST(IdentityForms, GeneratedKeysDiffer) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(a->public_key_b64().size(), 44u);
  EXPECT_TRUE(a->public_key_b64().ends_with("=") && !a->public_key_b64().ends_with("=="));
  auto fp = a->fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::uint8_t> msg = {1, 2, 3};
  EXPECT_TRUE(verify_signature(a->public_key(), msg, a->sign(msg)));
  EXPECT_FALSE(verify_signature(b->public_key(), msg, a->sign(msg)));
}

constexpr std::string_view VECTOR1_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MFECAQEwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "gSEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PRIVATE KEY-----\n";

TEST(IdentityPem, FixedLayoutOfTwoBase64Lines) {
  auto id = Identity::from_seed(
      unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(id.has_value());
  std::string pem = id->to_pem();
  EXPECT_EQ(pem, VECTOR1_PEM);

  auto generated = Identity::generate().value();
  std::istringstream lines(generated.to_pem());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);)
    got.push_back(line);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(got[1].size(), 64u);
  EXPECT_EQ(got[2].size(), 48u);
  EXPECT_EQ(got[3], "-----END PRIVATE KEY-----");
  auto der = base64_decode(got[1] + got[2]).value();
  ASSERT_EQ(der.size(), 83u);
  EXPECT_EQ(hex_lower(std::span(der).first(16)), "3051020101300506032b657004220420");
  EXPECT_EQ(hex_lower(std::span(der).subspan(48, 3)), "812100");
  EXPECT_TRUE(std::equal(der.begin() + 51, der.end(), generated.public_key().begin()));
}

TEST(IdentityPem, RoundTrip) {
  auto id = Identity::generate().value();
  auto back = Identity::from_pem(id.to_pem());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->public_key(), id.public_key());
  std::vector<std::uint8_t> msg = {9, 8, 7};
  EXPECT_EQ(back->sign(msg), id.sign(msg));
}

TEST(IdentityPem, ReadsTheVersionOneFormAndCrlf) {
  // RFC 8410 section 10.3: a version 1 key, without the public key.
  auto v1 = Identity::from_pem(
      "-----BEGIN PRIVATE KEY-----\r\n"
      "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\r\n"
      "-----END PRIVATE KEY-----\r\n");
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  EXPECT_EQ(hex_lower(v1->public_key()),
            "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
}

struct BadPem {
  std::string_view name;
  std::string pem;
  std::string_view error;
};

std::string armour(std::string_view label, std::string_view body) {
  return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, body);
}

std::string der_pem(std::string_view der_hex) {
  return armour("PRIVATE KEY", base64_encode(unhex(der_hex)));
}

constexpr std::string_view SEED_HEX =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUB_HEX =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class IdentityPemRefusal : public ::testing::TestWithParam<BadPem> {};

TEST_P(IdentityPemRefusal, IsAnEncodingErrorWithTheReadersMessage) {
  auto r = Identity::from_pem(GetParam().pem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IdentityError::Kind::Encoding);
  EXPECT_EQ(r.error().to_string(), "key encode/decode error: " + std::string(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityPemRefusal,
    ::testing::Values(
        BadPem{"PublicKeyLabel",
               armour("PUBLIC KEY", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="),
               "unexpected PEM type label: expecting \"PRIVATE KEY\""},
        BadPem{"EcLabel", armour("EC PRIVATE KEY", "AAAA"),
               "unexpected PEM type label: expecting \"PRIVATE KEY\""},
        BadPem{"NoArmour", "MFECAQEw", "PEM error: missing pre-encapsulation boundary"},
        BadPem{"NoEnd", "-----BEGIN PRIVATE KEY-----\nMFECAQEw\n",
               "PEM error: missing post-encapsulation boundary"},
        BadPem{"EndLabelDiffers", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
               "PEM error: post-encapsulation boundary does not match"},
        BadPem{"TextAfterEnd", std::string(VECTOR1_PEM) + "junk\n",
               "PEM error: unexpected data after the post-encapsulation boundary"},
        BadPem{"BadBase64Symbol", armour("PRIVATE KEY", "MFEC*QEw"),
               "PEM Base64 error: invalid Base64 encoding"},
        BadPem{"BadBase64Length", armour("PRIVATE KEY", "MFECA"),
               "PEM Base64 error: invalid Base64 length"},
        BadPem{"Empty", armour("PRIVATE KEY", ""), "PKCS#8 ASN.1 error: unexpected end of message"},
        BadPem{"Truncated", der_pem("3051020101300506032b6570042204"),
               "PKCS#8 ASN.1 error: unexpected end of message"},
        BadPem{"TrailingData",
               der_pem("302e020100300506032b657004220420" + std::string(SEED_HEX) + "00"),
               "PKCS#8 ASN.1 error: trailing data after the key"},
        BadPem{"NotASequence", der_pem("0400"),
               "PKCS#8 ASN.1 error: unexpected tag: expected 0x30, got 0x04"},
        BadPem{"Version2", der_pem("302e020102300506032b657004220420" + std::string(SEED_HEX)),
               "PKCS#8 ASN.1 error: unsupported version"},
        BadPem{"X25519Oid", der_pem("302e020100300506032b656e04220420" + std::string(SEED_HEX)),
               "unknown/unsupported algorithm OID: 1.3.101.110"},
        BadPem{"WithParameters",
               der_pem("3030020100300706032b6570050004220420" + std::string(SEED_HEX)),
               "PKCS#8 algorithm parameters malformed"},
        BadPem{"ShortSeed",
               der_pem("302d020100300506032b65700421041f" + std::string(SEED_HEX.substr(2))),
               "PKCS#8 cryptographic key data malformed"},
        BadPem{"PublicKeyMismatch",
               der_pem("3051020101300506032b657004220420" + std::string(SEED_HEX) + "812100" +
                       std::string(PUB_HEX.substr(0, 62)) + "1b"),
               "PKCS#8 cryptographic key data malformed"},
        BadPem{"PublicKeyInVersion1",
               der_pem("3051020100300506032b657004220420" + std::string(SEED_HEX) + "812100" +
                       std::string(PUB_HEX)),
               "PKCS#8 ASN.1 error: public key in a version 1 key"},
        BadPem{"NonMinimalLength",
               der_pem("30812e020100300506032b657004220420" + std::string(SEED_HEX)),
               "PKCS#8 ASN.1 error: non-canonical length encoding"}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  testing::TempDir tmp_{"ostreld-identity"};
  fs::path dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

struct ModeCase {
  mode_t bits;
  std::optional<std::string_view> refused_as;
};

class KeyFileMode : public KeyFile, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KeyFileMode, PermissionRuleBeforeAnyRead) {
  auto p = dir_ / "identity.pem";
  ASSERT_TRUE(write_file(p, VECTOR1_PEM, GetParam().bits));
  auto checked = check_key_permissions(p);
  auto loaded = Identity::load(p);
  if (!GetParam().refused_as) {
    EXPECT_TRUE(checked.has_value());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(hex_lower(loaded->public_key()), PUB_HEX);
    return;
  }
  std::string want =
      "key file permissions too open (want 0600): " + std::string(*GetParam().refused_as);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().to_string(), want);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), IdentityError::Kind::PermissionsTooOpen);
  EXPECT_EQ(loaded.error().to_string(), want);
  EXPECT_EQ(err_load_identity(loaded.error()).to_string(), "load identity: " + want);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, KeyFileMode,
    ::testing::Values(ModeCase{0600, std::nullopt}, ModeCase{0400, std::nullopt},
                      ModeCase{04600, std::nullopt}, ModeCase{01600, std::nullopt},
                      ModeCase{0640, "640"}, ModeCase{0604, "604"}, ModeCase{0700, "700"},
                      ModeCase{0644, "644"}, ModeCase{0610, "610"}, ModeCase{0601, "601"},
                      ModeCase{06644, "644"}, ModeCase{0777, "777"}));

TEST_F(KeyFile, TooOpenFileIsRefusedEvenWhenItsContentIsGarbage) {
  auto p = dir_ / "identity.pem";
  ASSERT_TRUE(write_file(p, "\xff not a key", 0644));
  auto loaded = Identity::load(p);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), IdentityError::Kind::PermissionsTooOpen);
}

TEST_F(KeyFile, LoadErrorsAreIoErrors) {
  auto missing = Identity::load(dir_ / "absent.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");

  auto p = dir_ / "latin1.pem";
  ASSERT_TRUE(write_file(p, "-----BEGIN PRIVATE KEY-----\n\xe9\n", 0600));
  auto not_utf8 = Identity::load(p);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().to_string(), "io error: stream did not contain valid UTF-8");

  ASSERT_TRUE(write_file(dir_ / "label.pem", armour("PUBLIC KEY", "AAAA"), 0600));
  auto label = Identity::load(dir_ / "label.pem");
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(err_load_identity(label.error()).to_string(),
            "load identity: key encode/decode error: unexpected PEM type label: expecting "
            "\"PRIVATE KEY\"");
}

TEST_F(KeyFile, SaveCreatesDirectoriesAndAlwaysWrites0600) {
  ::umask(0);
  auto id = Identity::generate().value();
  auto p = dir_ / "a" / "b" / "identity.pem";
  ASSERT_TRUE(id.save(p).has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p), id.to_pem());
  auto back = Identity::load(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key(), id.public_key());
}

TEST_F(KeyFile, SaveOverTooOpenFileIsRefusedAndLeavesIt) {
  auto p = dir_ / "identity.pem";
  ASSERT_TRUE(write_file(p, "old", 0644));
  auto id = Identity::generate().value();
  auto saved = id.save(p);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(err_save_identity(saved.error()).to_string(),
            "save identity: key file permissions too open (want 0600): 644");
  EXPECT_EQ(read_file(p), "old");
  EXPECT_EQ(mode_of(p), 0644u);
}

TEST_F(KeyFile, SaveOverPrivateFileReplacesIt) {
  auto p = dir_ / "identity.pem";
  ASSERT_TRUE(write_file(p, VECTOR1_PEM, 0600));
  auto id = Identity::generate().value();
  ASSERT_TRUE(id.save(p).has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(Identity::load(p)->public_key(), id.public_key());
}

TEST_F(KeyFile, SaveThroughASymbolicLinkKeepsTheLink) {
  fs::create_directory(dir_ / "keys");
  ASSERT_TRUE(write_file(dir_ / "keys" / "real.pem", VECTOR1_PEM, 0600));
  fs::create_symlink("keys/real.pem", dir_ / "identity.pem");
  auto id = Identity::generate().value();
  ASSERT_TRUE(id.save(dir_ / "identity.pem").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "identity.pem"));
  EXPECT_EQ(Identity::load(dir_ / "keys" / "real.pem")->public_key(), id.public_key());
}

class KeyFileFault : public KeyFile, public ::testing::WithParamInterface<AtomicStep> {};

TEST_P(KeyFileFault, InterruptedSaveKeepsTheOldKey) {
  auto p = dir_ / "identity.pem";
  ASSERT_TRUE(write_file(p, VECTOR1_PEM, 0600));
  auto id = Identity::generate().value();
  AtomicStep failing = GetParam();
  auto hook = [&](AtomicStep step) {
    return step == failing ? std::make_error_code(std::errc::no_space_on_device)
                           : std::error_code{};
  };
  auto saved = id.save(p, hook);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), IdentityError::Kind::Io);
  EXPECT_EQ(saved.error().to_string(), "io error: No space left on device (os error 28)");
  EXPECT_EQ(read_file(p), VECTOR1_PEM);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KeyFileFault,
                         ::testing::Values(AtomicStep::CreateTemp, AtomicStep::SetMode,
                                           AtomicStep::Write, AtomicStep::SyncFile,
                                           AtomicStep::Close, AtomicStep::Rename));

TEST_F(KeyFile, PublicKeyAgreesWithTheOpensslTool) {
  // An independent implementation: the openssl command makes a key and derives its public key.
  auto pem = dir_ / "openssl.pem";
  std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem.native() +
                    "' 2>/dev/null && openssl pkey -in '" + pem.native() +
                    "' -pubout -outform DER 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::uint8_t> spki;
  for (int c; (c = std::fgetc(pipe)) != EOF;)
    spki.push_back(static_cast<std::uint8_t>(c));
  int status = ::pclose(pipe);
  if (status != 0 || spki.size() != 44)
    GTEST_SKIP() << "openssl command not available";
  ::chmod(pem.c_str(), 0600);
  auto id = Identity::load(pem);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_TRUE(std::equal(spki.begin() + 12, spki.end(), id->public_key().begin()));
}

}  // namespace
}  // namespace ostreld::core
