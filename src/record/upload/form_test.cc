/*
 * Runs the multipart stream over real files in a temporary directory and compares what it yields
 * with literal text. Drain pulls a stream to its end and hands back the whole body or the first
 * error, so content and failures are judged through one helper. The fixed boundary "B" makes the
 * expected bytes predictable; only the last test draws random ones.
 */
#include "record/upload/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/sandbox.h"

namespace qv::record::upload {
namespace {

using ::testing::HasSubstr;

// Reads the whole stream with reads of at most `chunk` bytes.
Result<std::string> Drain(FormStream& form, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, form.Read(buf));
    if (n == 0) return out;
    // Only the first n bytes belong to this read; the rest of buf may be left over from an earlier
    // one.
    out.append(buf.data(), n);
  }
}

TEST(FormStream, WritesFieldsThenFilePartsByteForByte) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("out/a.txt"), "alpha");
  // The explicit length 8 keeps the leading NUL, where a plain C string would end. The
  // boundary-like "--b" line shows that file bytes pass through unaltered.
  testkit::WriteFile(dir.Join("out/c.bin"), std::string("\0\r\n--b\r\n", 8));
  // The second file has no local path, so the expected body names it in the metadata but holds no
  // part for it.
  std::vector<File> files = {
      {"deliverables/a.txt", dir.Join("out/a.txt"), "sha256:aa", 5, true},
      {"announced-only", "", "sha256:bb", 7, false},
      {"patches/<c>&.bin", dir.Join("out/c.bin"), "sha256:cc", 8, false},
  };
  const std::string want =
      "--B\r\n"
      "Content-Disposition: form-data; name=\"idempotencyKey\"\r\n\r\n"
      "key-1\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"filesMetadata\"\r\n\r\n"
      "[{\"path\":\"deliverables/a.txt\",\"localPath\":\"" +
      dir.Join("out/a.txt") +
      "\",\"sha256\":\"sha256:aa\",\"sizeBytes\":5},"
      "{\"path\":\"announced-only\",\"sha256\":\"sha256:bb\",\"sizeBytes\":7},"
      "{\"path\":\"patches/\\u003cc\\u003e\\u0026.bin\",\"localPath\":\"" +
      dir.Join("out/c.bin") +
      "\",\"sha256\":\"sha256:cc\",\"sizeBytes\":8}]\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "alpha\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"c.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string("\0\r\n--b\r\n", 8) + "\r\n--B--\r\n";
  // The same bytes whatever the size of the reads.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 16}) {
    // A stream can be read through just once, so each size gets a new one. Reads of 1 byte split
    // every header and delimiter; 65536 takes in the whole body at once.
    FormStream form("B", "key-1", files);
    auto body = Drain(form, chunk);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, want) << "chunk " << chunk;
  }
}

TEST(FormStream, WithoutFilesTheMetadataIsNull) {
  FormStream form("B", "k", {});
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=B");
  auto body = Drain(form, 4096);
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr("name=\"filesMetadata\"\r\n\r\nnull\r\n--B--\r\n"));
}

TEST(FormStream, FileNamesCannotBreakThePartHeader) {
  EXPECT_EQ(EscapeQuotes("a\"b\\c\r\nContent-Type: x"), "a\\\"b\\\\c%0D%0AContent-Type: x");
  testkit::TempDir dir;
  // The name holds real line breaks and the boundary in use, so written unescaped it would start a
  // new part.
  const std::string name = "evil\"\r\n--B\r\nx.txt";
  testkit::WriteFile(dir.Join(name), "data");
  FormStream form("B", "k", {{"p", dir.Join(name), "", 4, false}});
  auto body = Drain(form, 4096);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_THAT(*body, HasSubstr("filename=\"evil\\\"%0D%0A--B%0D%0Ax.txt\"\r\n"));
}

TEST(FormStream, UnreadableFilesFailTheStream) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("real.txt"), "x");
  ASSERT_EQ(::symlink(dir.Join("real.txt").c_str(), dir.Join("link.txt").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  struct Case {
    std::string Local;
    std::string Want;
  } cases[] = {
      {dir.Join("missing.txt"), "open upload file: open " + dir.Join("missing.txt")},
      // Links are not followed; a FIFO is refused without blocking on it.
      {dir.Join("link.txt"), "open upload file: open " + dir.Join("link.txt")},
      {dir.Join("fifo"), "open upload file: upload file p/fifo is not a regular file"},
  };
  for (const auto& c : cases) {
    // The record path is "p/fifo" in every case: the refusal of a non-regular file names this
    // path, while the open errors name the local one.
    FormStream form("B", "k", {{"p/fifo", c.Local, "", 1, false}});
    auto body = Drain(form, 4096);
    ASSERT_FALSE(body.has_value()) << c.Local;
    EXPECT_THAT(body.error().Message(), HasSubstr(c.Want));
    // Once failed, it stays failed.
    std::vector<char> buf(16);
    EXPECT_FALSE(form.Read(buf).has_value());
  }
}

TEST(FormStream, BoundariesAreFresh) {
  std::string a = NewBoundary();
  // 60 hexadecimal characters stand for 240 bits, so two random boundaries do not meet by chance.
  EXPECT_EQ(a.size(), 60u);
  EXPECT_NE(a, NewBoundary());
}

}  // namespace
}  // namespace qv::record::upload
