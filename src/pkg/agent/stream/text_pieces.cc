#include "pkg/agent/stream/text_pieces.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qv::pkg::agent {

namespace {

// Each piece is as large as all before it together, from 4 KiB (so a short answer stays small);
// from kHugePage on, pieces are mapped in whole huge pages of up to kMaxMapped.
constexpr size_t kMinPiece = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMaxMapped = size_t{16} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void TextPieces::Mapping::Release() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
}

std::string_view TextPieces::Piece::view() const {
  if (mapped) return {mapped.data(), size};
  return text;
}

size_t TextPieces::Piece::room() const {
  if (mapped) return mapped.length() - size;
  return text.capacity() - text.size();
}

TextPieces::Piece& TextPieces::NewPiece(size_t need) {
  Piece& p = pieces_.emplace_back();
  const size_t want = std::max(need, std::max(held_, kMinPiece));
  if (want >= kHugePage) {
    const size_t length = RoundUp(std::max(need, std::min(want, kMaxMapped)), kHugePage);
    // Over-map by one huge page so that the piece can start on a huge-page boundary.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      auto* base = static_cast<char*>(raw);
      const auto addr = reinterpret_cast<uintptr_t>(base);
      char* start = base + (RoundUp(addr, kHugePage) - addr);
      // Give back the unaligned head and tail.
      if (start != base) ::munmap(base, static_cast<size_t>(start - base));
      const size_t tail = static_cast<size_t>((base + length + kHugePage) - (start + length));
      if (tail != 0) ::munmap(start + length, tail);
      (void)::madvise(start, length, MADV_HUGEPAGE);  // advice only: small pages still work
      p.mapped = Mapping(start, length);
      return p;
    }
  }
  p.text.reserve(want);
  return p;
}

void TextPieces::Append(std::string_view text) {
  if (text.empty()) return;
  Piece* p = pieces_.empty() || pieces_.back().room() < text.size() ? &NewPiece(text.size())
                                                                      : &pieces_.back();
  if (p->mapped) {
    std::memcpy(p->mapped.data() + p->size, text.data(), text.size());
    p->size += text.size();
  } else {
    p->text.append(text);
  }
  held_ += text.size();
}

void TextPieces::Replace(std::string text) {
  Clear();
  held_ = text.size();
  pieces_.emplace_back().text = std::move(text);
}

void TextPieces::Clear() {
  pieces_.clear();
  held_ = 0;
}

size_t TextPieces::size() const { return held_; }

std::string TextPieces::Join() const {
  std::string out;
  out.reserve(held_);
  if (held_ >= 2 * kHugePage) {
    // A large string is a fresh mapping of its own: advise the huge pages it covers.
    const auto begin = reinterpret_cast<uintptr_t>(out.data());
    const uintptr_t first = RoundUp(begin, kHugePage);
    const uintptr_t last = (begin + out.capacity()) / kHugePage * kHugePage;
    if (last > first) {
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
  for (const Piece& p : pieces_) out.append(p.view());
  return out;
}

std::string TextPieces::Take() {
  std::string out = pieces_.size() == 1 && !pieces_.front().mapped
                        ? std::move(pieces_.front().text)
                        : Join();
  Clear();
  return out;
}

}  // namespace qv::pkg::agent
