// Text gathered piece by piece and joined only when it is used.
//
// A run's answer can reach tens of megabytes in small chunks. Growing one string copies it again
// at every reallocation; here text lands in pieces that never move. Large pieces are mapped
// regions advised to use huge pages: touching fresh memory one small page at a time costs more,
// on some virtual machines far more, than copying the text into it.
//
// Thread-safety: none; one owner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pkg::agent {

class TextPieces {
 public:
  TextPieces() = default;
  TextPieces(TextPieces&&) noexcept = default;
  TextPieces& operator=(TextPieces&&) noexcept = default;

  void Append(std::string_view text);
  // Drops what is held and holds `text` instead (kept as given, not copied).
  void Replace(std::string text);
  void Clear();
  size_t size() const;
  // All pieces joined.
  std::string Join() const;
  // Join, moving the text out when it is one string already; leaves this empty.
  std::string Take();

 private:
  // A mapped region, unmapped when dropped.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(char* data, size_t length) : data_(data), length_(length) {}
    Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), length_(o.length_) {}
    Mapping& operator=(Mapping&& o) noexcept {
      if (this != &o) {
        Release();
        data_ = std::exchange(o.data_, nullptr);
        length_ = o.length_;
      }
      return *this;
    }
    ~Mapping() { Release(); }
    char* data() const { return data_; }
    size_t length() const { return length_; }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    void Release();
    char* data_ = nullptr;
    size_t length_ = 0;
  };
  struct Piece {
    std::string text;  // a small piece (or a replacement)
    Mapping mapped;    // a large one
    size_t size = 0;   // used bytes of `mapped`
    std::string_view view() const;
    size_t room() const;
  };
  Piece& NewPiece(size_t need);

  std::vector<Piece> pieces_;
  size_t held_ = 0;
};

}  // namespace qv::pkg::agent
