/*
 * Checks the digests, the text encodings and the random bytes. Fixed expected values pin down the
 * one-shot digests, which then serve as the reference for the incremental and file-based ones. The
 * encodings are tested by round trips over many byte values, a few exact strings and malformed
 * input whose error text is compared.
 */
#include "base/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::base::hash {
namespace {

using ::testing::HasSubstr;

TEST(HashTest, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(
      Sha512Base64("abc"),
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  EXPECT_EQ(
      Sha512Base64(""),
      "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
}

TEST(HashTest, StreamingAndFileDigestsAgree) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 3);

  Sha256 h;
  // 4097 is 64 * 64 + 1, so each piece starts one byte further into SHA-256's 64-byte blocks and
  // partial blocks must be carried from one Update to the next. The last piece has only 919 bytes.
  for (size_t off = 0; off < data.size(); off += 4097)
    h.Update(std::string_view(data).substr(off, 4097));
  EXPECT_EQ(h.HexDigest(), Sha256Hex(data));
  // After a digest the object starts over.
  h.Update("abc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(Sha256().HexDigest(), Sha256Hex(""));

  auto dir = fs::TempDir::New("hash-test-");
  ASSERT_TRUE(dir);
  // Larger than one read buffer, so the file is hashed in several blocks.
  std::string big = data + data + data + data;
  // This is 1,200,000 bytes against a buffer of 1,048,576, so it takes at least two reads.
  ASSERT_TRUE(fs::WriteFile(dir->Sub("f"), big));
  EXPECT_EQ(*Sha256FileHex(dir->Sub("f")), Sha256Hex(big));
  ASSERT_TRUE(fs::WriteFile(dir->Sub("empty"), ""));
  EXPECT_EQ(*Sha256FileHex(dir->Sub("empty")), Sha256Hex(""));

  auto missing = Sha256FileHex(dir->Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().Message(), HasSubstr(dir->Sub("none")));
}

TEST(HashTest, Sha512StreamsLikeTheOneShotDigest) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 13 + i / 5);
  Sha512 h;
  // 1000 is not a multiple of SHA-512's 128-byte block, so pieces straddle block boundaries here
  // too.
  for (size_t off = 0; off < data.size(); off += 1000)
    h.Update(std::string_view(data).substr(off, 1000));
  std::string digest = h.Digest();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(Base64Encode(digest), Sha512Base64(data));
  // A finished object starts over, and an untouched one gives the digest of nothing.
  h.Update("abc");
  EXPECT_EQ(Base64Encode(h.Digest()), Sha512Base64("abc"));
  EXPECT_EQ(Base64Encode(Sha512().Digest()), Sha512Base64(""));
}

TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // The explicit length keeps the zero and the b after it; a plain literal would end at the zero.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // Covers a difference in the last byte, in the first byte and in the length. Only the results
  // are checked, not the time taken.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(HexTest, RoundTripAndErrors) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*HexDecode(HexEncode(all)), all);
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_THAT(HexDecode("zz").error().Message(), HasSubstr("invalid byte"));
  // The length is odd here too, but the bad character is reported in preference to it.
  EXPECT_THAT(HexDecode("abz").error().Message(), HasSubstr("invalid byte"));
}

TEST(Base64Test, RoundTripBothAlphabets) {
  std::string all;
  // Counting down from 255 makes the first character index 63, which is / in one alphabet and _ in
  // the other, so even a one-byte input tells them apart.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  // Zero to seven bytes cover each remainder of a division by three, with and without full groups
  // before it.
  for (size_t len = 0; len <= 7; ++len) {
    std::string s = all.substr(0, len);
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s) << len;
    EXPECT_EQ(*Base64Decode(Base64Encode(s, Base64Alphabet::kUrl), Base64Alphabet::kUrl), s) << len;
  }
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kUrl), "-_8=");
  EXPECT_EQ(*Base64Decode("Zm9vYg"), "foob");  // padding may be left out
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy\r\n"), "foobar");
}

TEST(Base64Test, BadInput) {
  // The last row fails because its four characters already form a whole quantum, which leaves
  // nothing to pad.
  const std::pair<std::string_view, Base64Alphabet> cases[] = {
      {"Zm9v!", Base64Alphabet::kStd},  // not in the alphabet
      {"-_8=", Base64Alphabet::kStd},   // URL characters in standard text
      {"+/8=", Base64Alphabet::kUrl},   // and the other way round
      {"Z", Base64Alphabet::kStd},      // a lone character cannot make a byte
      {"Zm9vY", Base64Alphabet::kStd},    {"Z===", Base64Alphabet::kStd},  // too much padding
      {"Zm==Zm9v", Base64Alphabet::kStd},                                  // data after padding
      {"Zm=", Base64Alphabet::kStd},                                       // incomplete padding
      {"Zm9v====", Base64Alphabet::kStd},
  };
  for (const auto& [text, alphabet] : cases) {
    auto got = Base64Decode(text, alphabet);
    ASSERT_FALSE(got) << text;
    // Only the fixed part of the message is compared, not the reported position.
    EXPECT_THAT(got.error().Message(), HasSubstr("illegal base64 data at input byte")) << text;
  }
}

TEST(RandomTest, LengthsAndVariety) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 16 random bytes are equal with a chance of 1 in 2^128, so a match here points to
  // a broken source, not to bad luck.
  EXPECT_NE(a, b);
  EXPECT_TRUE(HexDecode(a).has_value());
}

}  // namespace
}  // namespace qv::base::hash
