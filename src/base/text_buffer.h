// A byte buffer that grows without moving its bytes, for messages that arrive piece by piece and
// can reach hundreds of megabytes.
//
// Growing a std::string copies everything held at every reallocation, and for a moment holds the
// old and the new copy together: up to twice the text. Here the bytes live in an anonymous
// mapping that grows with mremap, which moves page tables instead of bytes; the capacity doubles
// in address space only, so resident memory follows the bytes written. Large buffers are advised
// to use huge pages (touching fresh memory one small page at a time costs more, on some virtual
// machines far more, than the copy into it).
//
// A reader that is done with the front of the text can give its pages back (DropBefore) while it
// goes on with the rest.
//
// Thread-safety: none; one owner. Failures to map memory throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qv::base {

class TextBuffer {
 public:
  TextBuffer() = default;
  // A copy of text.
  explicit TextBuffer(std::string_view text);
  TextBuffer(TextBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        dropped_(std::exchange(o.dropped_, 0)) {}
  TextBuffer& operator=(TextBuffer&& o) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { Reset(); }

  // Room for at least n more bytes after size(), valid until the next call that changes the
  // buffer. Nothing is resident until written.
  char* Reserve(size_t n);
  // Counts n more bytes, written into the room Reserve gave, as held (n at most that room).
  void Commit(size_t n) { size_ += n; }
  // Forgets the bytes from size on (size at most size()).
  void Truncate(size_t size) {
    if (size < size_) size_ = size;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

  // Gives back to the system the memory of the bytes before offset, in whole pages; they read as
  // zero afterwards. The caller never looks at them again.
  void DropBefore(size_t offset);
  // Frees everything; the buffer is empty.
  void Reset();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped
  size_t dropped_ = 0;   // bytes from the start already given back
};

}  // namespace qv::base
