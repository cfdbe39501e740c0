#include "base/text_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// Bytes that tell their position apart, so that a piece landing in the wrong place shows.
char byteAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

// Fills b in pieces of the given sizes, as a reader of the network would, and returns what it
// should hold.
std::string fill(TextBuffer& b, std::initializer_list<size_t> pieces) {
  std::string want;
  for (size_t n : pieces) {
    char* into = b.Reserve(n);
    for (size_t i = 0; i < n; ++i) into[i] = byteAt(want.size() + i);
    b.Commit(n);
    for (size_t i = 0; i < n; ++i) want += byteAt(want.size());
  }
  return want;
}

TEST(TextBufferTest, GrowingKeepsEveryByte) {
  TextBuffer b;
  EXPECT_TRUE(b.empty());
  // From one page, past the size where huge pages are advised, in uneven pieces.
  const std::string want = fill(b, {1, 4095, 4096, 100000, 1 << 20, 5 << 20, 7 << 20, 3 << 20, 17});
  ASSERT_EQ(b.size(), want.size());
  EXPECT_TRUE(b.view() == want);

  b.Truncate(10);
  EXPECT_EQ(b.view(), want.substr(0, 10));

  TextBuffer moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.view(), want.substr(0, 10));
  EXPECT_EQ(TextBuffer("abc").view(), "abc");
}

TEST(TextBufferTest, DroppingTheFrontKeepsTheRest) {
  for (size_t total : {size_t{64} << 10, size_t{24} << 20}) {  // small pages, huge pages
    TextBuffer b;
    const std::string want = fill(b, {total});
    const size_t at = total / 2 + 123;
    b.DropBefore(at / 2);
    b.DropBefore(at);  // again, further on
    EXPECT_TRUE(b.view().substr(at) == std::string_view(want).substr(at)) << total;
    // The memory of the front went back: a byte two pages (of the size the buffer uses) before
    // the point reads as zero.
    const size_t page = total >= (size_t{8} << 20) ? size_t{2} << 20 : 4096;
    EXPECT_EQ(b.view()[at - 2 * page], '\0') << total;
    // More can still be written after a drop.
    b.Reserve(1)[0] = 'z';
    b.Commit(1);
    EXPECT_EQ(b.view().back(), 'z');
  }
}

}  // namespace
}  // namespace qv::base
