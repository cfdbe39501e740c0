#include "pkg/agent/stream/text_pieces.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::pkg::agent {
namespace {

// Chunks of every size, past the point where pieces become mapped regions: the text reads back
// exactly, in order.
TEST(TextPieces, JoinsWhatWasAppendedAcrossPieceKinds) {
  TextPieces t;
  std::string want;
  for (int i = 0; want.size() < (size_t{9} << 20); ++i) {
    std::string chunk(static_cast<size_t>(1 + (i * 7919) % 70000), static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    t.Append(chunk);
    want += chunk;
  }
  // A single chunk larger than any piece.
  std::string big(size_t{20} << 20, 'z');
  t.Append(big);
  want += big;
  EXPECT_EQ(t.size(), want.size());
  EXPECT_EQ(t.Join(), want);
  EXPECT_EQ(t.Take(), want);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.Join(), "");
}

TEST(TextPieces, ReplaceDropsEarlierTextAndKeepsWhatFollows) {
  TextPieces t;
  t.Append(std::string(size_t{3} << 20, 'x'));
  t.Replace("final");
  EXPECT_EQ(t.Join(), "final");
  t.Append(" after");
  t.Append("");
  EXPECT_EQ(t.Take(), "final after");
  EXPECT_EQ(t.Take(), "");
}

}  // namespace
}  // namespace qv::pkg::agent
