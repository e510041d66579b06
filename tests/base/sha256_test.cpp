/*
 * Checks SHA-256 and HMAC-SHA-256 in two ways: against digests written out in hex, and against the
 * same code reached by another route. The known vectors pin the one-shot functions, which then
 * serve as the reference for piecewise hashing and for keys whose pads are hashed ahead.
 * constantTimeEqual is tested by its results alone; no timing is measured.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varno::crypto {
namespace {

std::string bytes(size_t n, char c) { return std::string(n, c); }

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // On failure the message gives the length, not the input, because the last case is a million
    // bytes long.
    EXPECT_EQ(toHex(sha256(c.input)), c.hex) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256, PiecewiseUpdatesGiveTheOneShotDigest) {
  // Lengths around the 64-byte block and the 56-byte padding boundary.
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    std::string input;
    // The letters repeat every 26 bytes, which does not divide 64, so neighbouring blocks differ
    // (they start with 'a', 'm', 'y' and so on) and a block that is skipped or hashed twice
    // changes the digest.
    for (size_t i = 0; i < len; ++i) input += static_cast<char>('a' + i % 26);
    // Cuts at 0 and at len make one of the two updates empty, which must leave the digest alone.
    // With len 119 the cuts are 0, 1, 59 and 119.
    for (size_t cut : {size_t{0}, size_t{1}, len / 2, len}) {
      // Needed for len 0 with cut 1: substr() throws when it starts past the end.
      if (cut > len) continue;
      Sha256 h;
      h.update(std::string_view(input).substr(0, cut));
      h.update(std::string_view(input).substr(cut));
      EXPECT_EQ(toHex(h.finish()), toHex(sha256(input))) << "len " << len << " cut " << cut;
    }
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 checks a truncated output), one-shot and with a
// key's pads hashed once (each key used twice: its pads must not change).
TEST(HmacSha256, Rfc4231) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  } cases[] = {
      {bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, '\xaa'), bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, bytes(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.hex) << c.data;
    HmacKey key(c.key);
    EXPECT_EQ(toHex(key.mac(c.data)), c.hex) << c.data;
    EXPECT_EQ(toHex(key.mac(c.data)), c.hex) << c.data;
  }
}

// Keys on both sides of the block size and messages on both sides of a block's end: the hashed
// pads give what the one-shot HMAC gives.
TEST(HmacSha256, KeyedPadsMatchOneShot) {
  // A key of 64 bytes fills the block and is used as it is; 65 and 200 are over it and are hashed
  // first. Behind the 64-byte inner pad, a message of 55 bytes still fits its padding into one
  // more block, while 56 needs two.
  for (size_t keyLen : {0, 1, 63, 64, 65, 200}) {
    HmacKey key(bytes(keyLen, 'k'));
    for (size_t len : {0, 55, 56, 63, 64, 65, 1000}) {
      std::string data = bytes(len, 'd');
      EXPECT_EQ(toHex(key.mac(data)), toHex(hmacSha256(bytes(keyLen, 'k'), data)))
          << "key " << keyLen << " data " << len;
    }
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: texts of different lengths are unequal.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace varno::crypto
