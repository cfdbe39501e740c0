/*
 * Computes digests, hex and base64 text, and random bytes on top of OpenSSL's EVP interface and
 * the kernel's random source. One-shot digests go through a local helper, while Hasher keeps an
 * OpenSSL context between calls, and file hashing feeds such an object block by block. Both routes
 * give raw bytes, which the encoders here turn into text. A failure in the crypto library or the
 * random source aborts the process, whereas unreadable files and malformed text come back as
 * errors.
 */
#include "base/hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace qv::base::hash {

namespace {

// Gives raw bytes, zeros included, so the string is built from the length OpenSSL reports. Inside
// Hasher's methods the name Digest means the member, not this function.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only an allocation failure inside the crypto library gets here.
    std::fputs("qv: EVP_Digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// ---- SHA-256 and SHA-512 ----

// One incremental digest; started lazily so that a finished object can begin again.
struct Hasher::State {
  const EVP_MD* Md = nullptr;
  EVP_MD_CTX* Ctx = nullptr;
  // False before the first Update and after each Digest. The next Update then initialises Ctx
  // again with Md, so one context serves any number of digests in turn.
  bool Started = false;

  ~State() { EVP_MD_CTX_free(Ctx); }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->Md = algorithm == Algorithm::kSha512 ? EVP_sha512() : EVP_sha256();
  state_->Ctx = EVP_MD_CTX_new();
  if (state_->Ctx == nullptr) std::abort();
}
// The destructor and the moves are defined here because deleting through state_ needs the complete
// State type. A moved-from object has no state, so it must be assigned to before Update or Digest
// is called on it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (!state_->Started) {
    if (EVP_DigestInit_ex(state_->Ctx, state_->Md, nullptr) != 1) std::abort();
    state_->Started = true;
  }
  if (EVP_DigestUpdate(state_->Ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Hasher::Digest() {
  // Finalising needs an initialised context. The empty Update provides one, so an untouched object
  // gives the digest of empty input.
  if (!state_->Started) Update({});
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->Ctx, out, &len) != 1) std::abort();
  state_->Started = false;
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hasher::HexDigest() { return HexEncode(Digest()); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before CRYPTO_memcmp, which goes
  // through all the bytes instead of stopping at the first difference.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Digest(EVP_sha256(), data)); }

Result<std::string> Sha256FileHex(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", p, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  h.Update({});
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return Fail(fs::MakePathError("read", p, err));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.HexDigest();
}

// ---- Other digests ----

std::string Sha512Base64(std::string_view data) { return Base64Encode(Digest(EVP_sha512(), data)); }

std::string Md5Hex(std::string_view data) { return HexEncode(Digest(EVP_md5(), data)); }

// ---- Hex ----

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xab would be negative and b >> 4 would index before
    // kHex. As 171 it splits into 10 and 11, giving "ab".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = text::HexDigitValue(hex[i]);
    int lo = text::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} '{}'",
                         static_cast<unsigned char>(hex[bad]), hex[bad]));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  // The loop leaves an unpaired last character alone. It is still checked here, so "abz" reports
  // an invalid byte and "abc" an odd length.
  if (hex.size() % 2 != 0) {
    if (text::HexDigitValue(hex.back()) < 0) {
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} '{}'",
                         static_cast<unsigned char>(hex.back()), hex.back()));
    }
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// ---- Base64 ----

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string_view a = alphabet == Base64Alphabet::kUrl ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    // The 16 bits fill two characters and four bits of a third, padded with two zero bits. For the
    // bytes fb ff, v is 0xfbff00 and the indexes are 62, 63 and 60, which is "+/8=" in the
    // standard alphabet.
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  std::string_view a = alphabet == Base64Alphabet::kUrl ? kUrlAlphabet : kStdAlphabet;
  int8_t value[256];
  // -1 marks bytes outside the alphabet; the indexes 0 to 63 fit in int8_t.
  for (auto& v : value) v = -1;
  for (size_t k = 0; k < a.size(); ++k)
    value[static_cast<unsigned char>(a[k])] = static_cast<int8_t>(k);

  auto illegal = [](size_t pos) {
    return Fail(Errorf("illegal base64 data at input byte {}", pos));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // characters in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;  // line breaks of wrapped input are ignored
    if (c == '=') break;
    int8_t v = value[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (i < text.size()) {
    // Padding: only after two or three characters of a quantum, and it must complete it.
    if (have < 2) return illegal(i);
    size_t pads = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (c == '\r' || c == '\n') continue;
      // Refuses data after padding as well as one pad too many: "Zm==Zm9v" fails at position 4 on
      // the Z, and "Zm===" at the same position, because two characters and two pads already make
      // four.
      if (c != '=' || have + static_cast<int>(pads) == 4) return illegal(j);
      ++pads;
    }
    if (have + static_cast<int>(pads) != 4) return illegal(text.size());
  } else if (have == 1) {
    return illegal(text.size() - 1);
  }
  // An unfinished quantum, padded or not, leaves 12 or 18 bits in acc, of which the lowest 4 or 2
  // are dropped. "Zm9vYg" ends in Y = 24 and g = 32, so acc is 24 * 64 + 32 = 1568, and 1568 >> 4
  // is 98, the letter b.
  if (have == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
  } else if (have == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

// ---- Randomness ----

std::string RandomBytes(size_t n) {
  // The kernel's source directly: asking the crypto library instead would set up its whole
  // random generator (and touch megabytes of its code) for a few bytes.
  std::string out(n, '\0');
  // getrandom may deliver fewer bytes than asked for, so each round continues at got. With n = 0
  // no call is made.
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("qv: secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

}  // namespace qv::base::hash
