#include "base/text_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace qv::base {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// From this capacity on the mapping is advised to use huge pages: at least half of it is written
// then, so rounding up to a huge page adds little.
constexpr size_t kHugeFrom = size_t{8} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The whole mapping, not just its aligned middle: advice on part of it would split it into
// several mappings, which mremap refuses to grow. Huge pages are used where they fit; advice only,
// small pages still work.
void AdviseHuge(char* data, size_t capacity) { (void)::madvise(data, capacity, MADV_HUGEPAGE); }

}  // namespace

TextBuffer::TextBuffer(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(Reserve(text.size()), text.data(), text.size());
  Commit(text.size());
}

TextBuffer& TextBuffer::operator=(TextBuffer&& o) noexcept {
  if (this != &o) {
    Reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    dropped_ = std::exchange(o.dropped_, 0);
  }
  return *this;
}

char* TextBuffer::Reserve(size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  const size_t want = RoundUp(std::max(size_ + n, std::max(capacity_ * 2, kPage)), kPage);
  void* p = data_ == nullptr
                ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
  if (capacity_ >= kHugeFrom) AdviseHuge(data_, capacity_);
  return data_ + size_;
}

void TextBuffer::DropBefore(size_t offset) {
  offset = std::min(offset, size_);
  // Whole huge pages where the mapping uses them, so that none is split.
  const size_t unit = capacity_ >= kHugeFrom ? kHugePage : kPage;
  const auto begin = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t from = RoundUp(begin + dropped_, unit);
  const uintptr_t to = (begin + offset) / unit * unit;
  if (to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  dropped_ = to - begin;
}

void TextBuffer::Reset() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = dropped_ = 0;
}

}  // namespace qv::base
