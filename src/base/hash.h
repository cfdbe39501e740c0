// Digests, encodings and secure randomness.
//
// SHA-256, SHA-512 and MD5 come from the system's crypto library (hardware accelerated where the
// CPU allows). Hex output is lower case. Every function is thread-safe; a Sha256 or Sha512 object
// is not (use one per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base::hash {

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Lower-case hex SHA-256 of the file's content, read in large blocks (never whole into memory).
// Errors name the path ("open /x: no such file or directory").
Result<std::string> Sha256FileHex(std::string_view path);

enum class Algorithm { kSha256, kSha512 };

// An incremental digest: Update any number of times, then HexDigest (or Digest) once. Move-only.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest bytes (32 for SHA-256, 64 for SHA-512); ends the computation (a later Update
  // starts a new digest).
  std::string Digest();
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental SHA-256.
class Sha256 : public Hasher {
 public:
  Sha256() : Hasher(Algorithm::kSha256) {}
};

// Standard base64 (with padding) of the SHA-512 of `data`.
std::string Sha512Base64(std::string_view data);

// Incremental SHA-512.
class Sha512 : public Hasher {
 public:
  Sha512() : Hasher(Algorithm::kSha512) {}
};

// True when `a` and `b` have the same length and the same bytes. For equal lengths the time taken
// does not depend on where (or whether) they differ, so comparing a secret or an expected digest
// reveals nothing about how much of it matched; the length itself is not hidden.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Lower-case hex MD5 of `data`.
std::string Md5Hex(std::string_view data);

// Lower-case hex; decoding accepts either case and fails on odd length or a non-hex character.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

enum class Base64Alphabet { kStd, kUrl };
// Padded base64 in the standard ("+/") or URL-safe ("-_") alphabet.
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStd);
// Decodes padded or unpadded input of the given alphabet; any other character, a bad length or
// bad padding is an error ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStd);

// `n` bytes from the operating system's secure random source. Aborts if the source fails, which
// on Linux does not happen once the system has booted.
std::string RandomBytes(size_t n);
// Hex of `n` random bytes (2n characters).
std::string RandomHex(size_t n);

}  // namespace qv::base::hash
