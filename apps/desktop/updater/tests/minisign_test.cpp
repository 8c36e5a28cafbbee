/*
 * Tests the minisign reader and verifier against keys and signatures made by the minisign tool
 * through `SigningKey`. `decode_base64` is strict about padding and alphabet. `parse_public_key`
 * takes the configured base64 of a .pub file. `parse_signature` takes the four-line .minisig text.
 * `verify` checks a parsed key and signature against the content bytes and names which check
 * failed. Every case uses one suite-wide key, except the foreign key made inside one test.
 */
#include "vantrel_desktop/update/minisign.hpp"

#include <gtest/gtest.h>

#include "release_kit.hpp"

namespace vantrel_desktop::update::minisign {
namespace {

using testing::base64;
using testing::SigningKey;

// Views the string's bytes without copying, so the string must outlive the span; every caller
// passes a local that stays alive across the `verify` call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One key for the whole suite: minisign makes it once.
const SigningKey& suite_key() {
  // A function-local static, so `minisign -G` runs once for the suite rather than once per test.
  static const SigningKey key;
  return key;
}

TEST(MinisignTest, Base64IsStrict) {
  // "Zg==", "Zm8=" and "Zm9v" decode to one, two and three bytes, showing that each padding count
  // is accepted only in the form that matches the data length.
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("Zg=="), "f");
  EXPECT_EQ(decode_base64("Zm8="), "fo");
  EXPECT_EQ(decode_base64("Zm9v"), "foo");
  EXPECT_EQ(decode_base64("+/+/"), "\xfb\xff\xbf");
  // Refused inputs cover missing padding, nonzero unused bits ("Zh==" and "Zm9="), padding at the
  // start or in the middle, data after padding, whitespace and the URL-safe alphabet.
  for (const std::string_view bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zm9v", "Zm9v\n", "Zm 9", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(MinisignTest, VerifiesWhatMinisignSigned) {
  const auto& key_pair = suite_key();
  const auto key = parse_public_key(key_pair.public_key());
  ASSERT_TRUE(key) << key.error().message();
  const std::string content = "the new program\n";
  // Both forms minisign writes must verify: prehashed by default, legacy with -l.
  for (const bool legacy : {false, true}) {
    const auto signature =
        parse_signature(key_pair.sign(content, "version:0.2.0 file:vantrel-desktop.gz", legacy));
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(signature->algorithm, legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(signature->key_id, key->key_id);
    EXPECT_EQ(signature->trusted_comment, "version:0.2.0 file:vantrel-desktop.gz");
    EXPECT_TRUE(verify(*key, *signature, bytes(content))) << "legacy " << legacy;
    // A second call with the same key and signature must give the same answer as the first.
    EXPECT_TRUE(verify(*key, *signature, bytes(content)));

    std::string flipped = content;
    // Flipping one bit of one byte is enough to fail the signature check, and so is dropping the
    // last byte.
    flipped[3] ^= 0x01;
    const auto bad = verify(*key, *signature, bytes(flipped));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the update package's signature does not verify");
    EXPECT_FALSE(verify(*key, *signature, bytes(content.substr(0, content.size() - 1))));
  }
}

TEST(MinisignTest, RefusesAnotherKeyAndAnAlteredTrustedComment) {
  const auto& key_pair = suite_key();
  const auto key = parse_public_key(key_pair.public_key());
  ASSERT_TRUE(key);
  const std::string content = "payload";

  // A fresh key made here has its own key id, so `verify` stops at the key-id comparison with its
  // own message.
  const SigningKey other;
  const auto foreign = parse_signature(other.sign(content, "version:0.2.0 file:x.gz"));
  ASSERT_TRUE(foreign);
  const auto wrong_key = verify(*key, *foreign, bytes(content));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "the update was signed with a different key than the built-in one");

  // Another key that claims our key id still fails on the signature itself.
  auto forged = *foreign;
  forged.key_id = key->key_id;
  EXPECT_FALSE(verify(*key, forged, bytes(content)));

  auto text = key_pair.sign(content, "version:0.1.30 file:x.gz");
  // The two strings have the same length of 14 characters, so the text still parses. The trusted
  // comment no longer matches the global signature made over the original.
  text.replace(text.find("version:0.1.30"), 14, "version:0.2.00");
  const auto altered = parse_signature(text);
  ASSERT_TRUE(altered);
  const auto result = verify(*key, *altered, bytes(content));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the update signature's trusted comment does not verify");
}

TEST(MinisignTest, RejectsMalformedKeysAndSignatures) {
  const auto& key_pair = suite_key();
  // The decoded .pub text has two lines; `second_line` keeps the key line together with its
  // trailing newline.
  const auto pub = *decode_base64(key_pair.public_key());
  const auto second_line = pub.substr(pub.find('\n') + 1);
  const std::string kBadKeys[] = {
      "",
      "not base64!",
      base64("untrusted comment: x\n"),        // one line
      base64("comment: x\n" + second_line),    // not minisign's comment
      base64("untrusted comment: x\nRWQ=\n"),  // too short
      base64(pub + "extra\n"),                 // a third line
  };
  for (const auto& bad : kBadKeys) EXPECT_FALSE(parse_public_key(bad)) << bad;
  // A public key line of another algorithm.
  auto raw = *decode_base64(second_line.substr(0, second_line.size() - 1));
  raw[1] = 'X';
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\n" + base64(raw) + "\n")));

  // A good signature has exactly four lines: untrusted comment, signature, trusted comment and
  // global signature. Each bad case below breaks one of them.
  const auto good = key_pair.sign("x", "t");
  ASSERT_TRUE(parse_signature(good));
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto l = lines_of(good);
  ASSERT_EQ(l.size(), 4U);
  // The last case swaps the first two decoded bytes of the signature line, its algorithm, for
  // "XX".
  const std::string kBadSignatures[] = {
      "",
      l[0] + "\n" + l[1] + "\n" + l[2] + "\n",                              // three lines
      l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n\n",              // a fifth, empty line
      "comment\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n",                // first line
      l[0] + "\n" + l[1] + "\n" + "comment: t\n" + l[3] + "\n",             // trusted comment line
      l[0] + "\n" + l[1].substr(4) + "\n" + l[2] + "\n" + l[3] + "\n",      // signature line cut
      l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3].substr(0, 40) + "\n",  // global signature cut
      l[0] + "\n" + base64("XX" + decode_base64(l[1])->substr(2)) + "\n" + l[2] + "\n" + l[3] + "\n",
  };
  for (const auto& bad : kBadSignatures) EXPECT_FALSE(parse_signature(bad)) << bad;
}

}  // namespace
}  // namespace vantrel_desktop::update::minisign
