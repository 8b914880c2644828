// Word-at-a-time row work for cores without vector units (the armel target:
// ARMv5TE, no NEON, no unaligned loads): four bytes per 32-bit word where the
// bytes are 0 / 255 masks or small codes, so that one logic operation does
// four pixels. Loads and stores are aligned words only, so a kernel takes its
// word path when all its rows share the same offset within a word (the
// leading bytes one by one until they are aligned) and falls back to bytes
// otherwise. With vector units the byte loops vectorise and stay the path.
#ifndef IX_WORDS_H
#define IX_WORDS_H

#include <cstdint>
#include <cstring>

namespace ix {

#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__)
constexpr bool kVectorUnits = true;
#else
constexpr bool kVectorUnits = false;
#endif

// Word kernels that look at a byte's neighbours assume its right neighbour in
// the next higher byte of the word (little-endian order).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordRows = !kVectorUnits;
#else
constexpr bool kWordRows = false;
#endif

using Word = uint32_t;
constexpr Word kLowBits = 0x01010101u; // bit 0 of every byte

inline uintptr_t misalign(const void *p) {
  return reinterpret_cast<uintptr_t>(p) & (sizeof(Word) - 1);
}

// Bytes before p reaches a word boundary, at most n.
inline int64_t head_of(const void *p, int64_t n) {
  const auto h = static_cast<int64_t>((sizeof(Word) - misalign(p)) & (sizeof(Word) - 1));
  return h < n ? h : n;
}

// p must be word aligned.
inline Word load_word(const uint8_t *p) {
  Word w;
  std::memcpy(&w, __builtin_assume_aligned(p, sizeof(Word)), sizeof(Word));
  return w;
}

inline void store_word(uint8_t *p, Word w) {
  std::memcpy(__builtin_assume_aligned(p, sizeof(Word)), &w, sizeof(Word));
}

} // namespace ix

#endif
