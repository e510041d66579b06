/*
 * Runs fixed byte and text pairs through the base64 encoder and decoder in both directions, then
 * checks that malformed text is refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varno {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  // "Zh==" has the right shape, but 'h' is 33, binary 100001, and its low four bits belong to no
  // byte.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v-_==", "Zm9v YmFy", "Zh==", "Zm9=Zm9v"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace varno
