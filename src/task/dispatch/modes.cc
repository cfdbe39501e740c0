#include "task/dispatch/modes.h"

#include <array>

namespace qv::task::dispatch {

namespace {

// Decodes one UTF-8 sequence at s[i], advancing i; invalid input gives U+FFFD and one byte.
char32_t NextRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t r = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  i += len;
  return r;
}

// Compares `s` with an upper-case ASCII constant under simple case folding. The only non-ASCII
// runes that fold onto ASCII letters are U+017F (long s ~ s) and U+212A (Kelvin sign ~ k).
bool EqualFoldUpperASCII(std::string_view s, std::string_view upper) {
  size_t i = 0;
  for (char t : upper) {
    if (i >= s.size()) return false;
    char32_t r = NextRune(s, i);
    if (r >= 'a' && r <= 'z') r = r - 'a' + 'A';
    if (r == 0x017F) r = 'S';
    if (r == 0x212A) r = 'K';
    if (r != static_cast<char32_t>(t)) return false;
  }
  return i == s.size();
}

}  // namespace

bool IsInteractionMode(std::string_view mode) {
  for (std::string_view m :
       {kModeCommentInteraction, kModeSideInteraction, kModeCanonicalInteraction}) {
    if (EqualFoldUpperASCII(mode, m)) return true;
  }
  return false;
}

std::string NormalizeMemoryMode(std::string_view mode) {
  if (mode == kMemoryModeNone || mode == kMemoryModeProviderLocal) return std::string(mode);
  return std::string(kMemoryModePlatform);
}

bool IsFinishedRunState(std::string_view state) {
  static constexpr std::array kFinished = {kRunStateCompleted, kRunStateFailed, kRunStateCancelled,
                                           kRunStateTimedOut, kRunStateCleaned};
  for (std::string_view f : kFinished) {
    if (state == f) return true;
  }
  return false;
}

}  // namespace qv::task::dispatch
