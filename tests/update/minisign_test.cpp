/*
 * Tests minisign verification against signatures made with the suite's key pairs, in both the
 * prehashed and the legacy algorithm. The `verify` helper decodes the base64 public key and then
 * the signature, and checks the file, returning the first error. The cases cover a good signature
 * and changed data, a wrong key, a forged key with our key id, an altered trusted comment, and
 * malformed input.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "tests/update/support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

class Minisign : public ::testing::Test {
 protected:
  // The key pairs and the 100000-byte release file are made once and shared by every test;
  // TearDownTestSuite drops the scratch folder that holds them.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<Scratch>();
    key_ = make_keypair(*scratch_ / "key");
    other_ = make_keypair(*scratch_ / "other");
    file_ = *scratch_ / "release.tar.gz";
    write_file(file_, std::string(100000, 'x') + "release");
  }
  static void TearDownTestSuite() {
    scratch_.reset();
  }

  // Stops at the first step that fails, so a bad key is reported before the signature is even
  // decoded.
  static Status verify(const std::string& pub_b64, const std::string& sig_b64, const std::string& file) {
    auto k = decode_public_key(pub_b64);
    if (!k) return std::move(k).take_error();
    auto s = decode_signature(sig_b64);
    if (!s) return std::move(s).take_error();
    return verify_file(*k, *s, file);
  }

  static inline std::unique_ptr<Scratch> scratch_;
  static inline KeyPair key_, other_;
  static inline std::string file_;
};

TEST_F(Minisign, AcceptsSignaturesOfTheRealToolInBothAlgorithms) {
  for (bool legacy : {false, true}) {
    // legacy true gives a signature that is not prehashed, as the check on parsed->prehashed
    // shows.
    std::string sig = key_.sign_b64(file_, legacy, "timestamp:1 file:release.tar.gz");
    EXPECT_TRUE(verify(key_.pubkey_b64(), sig, file_)) << "legacy " << legacy;
    auto parsed = decode_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:release.tar.gz");
    // The in-memory check agrees with the file check.
    std::string data = read_file(file_);
    auto k = decode_public_key(key_.pubkey_b64());
    ASSERT_TRUE(k);
    // The bytes are the same file read into memory, so verify_bytes must agree with verify_file.
    EXPECT_TRUE(verify_bytes(*k, *parsed, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
  }
}

TEST_F(Minisign, RefusesTamperedDataOtherKeysAndAlteredComments) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig_b64 = key_.sign_b64(file_, legacy);
    // The signature's full text, read from the .minisig file beside the signed file, is edited
    // below for the trusted-comment case.
    std::string sig_text = read_file(file_ + ".minisig");

    std::string tampered = *scratch_ / "tampered.tar.gz";
    std::string data = read_file(file_);
    // Flips one bit at offset 5000, well inside the 100000-byte file; the error must say the
    // signature does not match.
    data[5000] ^= 1;
    write_file(tampered, data);
    auto r = verify(key_.pubkey_b64(), sig_b64, tampered);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();

    r = verify(other_.pubkey_b64(), sig_b64, file_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("key id"), std::string::npos) << r.error();

    // Same key id as ours, but another key's bytes: only the cryptography can tell.
    auto key_line = [](const KeyPair& k) {
      std::string text = read_file(k.pub_path);
      // The key is the second line of the public key file; the first line is its comment.
      size_t start = text.find('\n') + 1;
      return text.substr(start, text.find('\n', start) - start);
    };
    auto ours = decode_base64(key_line(key_));
    auto theirs = decode_base64(key_line(other_));
    ASSERT_TRUE(ours && theirs);
    // The first 10 decoded bytes come from our key and the rest from the other key.
    std::string forged = ours->substr(0, 10) + theirs->substr(10);
    // verify takes base64 of the whole public key file text, so the forged key line is wrapped in
    // a comment line and encoded again.
    r = verify(base64("untrusted comment: forged\n" + base64(forged) + "\n"), sig_b64, file_);
    EXPECT_FALSE(r);

    // The trusted comment is covered by the global signature.
    auto pos = sig_text.find("trusted comment: ", sig_text.find('\n') + 1);
    ASSERT_NE(pos, std::string::npos);
    std::string altered = sig_text;
    altered.insert(pos + 17, "x");
    r = verify(key_.pubkey_b64(), base64(altered), file_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
  }
}

// Every case must fail with a non-empty message: a placeholder key, text that is not base64,
// truncated or empty input, a key file with no key line or a short one, a signature cut off before
// its last line, a comment-only signature, or a public key file given as the signature.
TEST_F(Minisign, ReportsMalformedInputAsErrors) {
  std::string good_sig = key_.sign_b64(file_);
  std::string sig_text = read_file(file_ + ".minisig");
  std::string pub_text = read_file(key_.pub_path);
  struct Case {
    std::string pub, sig;
  } cases[] = {
      {"REPLACE_WITH_YOUR_MINISIGN_PUBLIC_KEY__", good_sig},
      {key_.pubkey_b64(), "not base64!"},
      {key_.pubkey_b64(), good_sig.substr(0, good_sig.size() / 2)},
      {key_.pubkey_b64().substr(0, 20), good_sig},
      {key_.pubkey_b64(), ""},
      {"", good_sig},
      {base64("\xff\xfe not utf-8"), good_sig},
      {key_.pubkey_b64(), base64("\xc3\x28")},
      {base64("untrusted comment: x\n"), good_sig},
      {base64("untrusted comment: x\nAAAA\n"), good_sig},
      {key_.pubkey_b64(), base64(sig_text.substr(0, sig_text.size() / 2))},
      {key_.pubkey_b64(), base64(sig_text.substr(0, sig_text.rfind('\n', sig_text.size() - 2)))},
      {key_.pubkey_b64(), base64("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n")},
      {key_.pubkey_b64(), base64(pub_text)},
  };
  for (const auto& c : cases) {
    auto r = verify(c.pub, c.sig, file_);
    ASSERT_FALSE(r) << c.pub << " / " << c.sig;
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace tw::update
