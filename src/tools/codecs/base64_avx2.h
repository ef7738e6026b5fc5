// The AVX2 blocks of the base64 codec, which tools/codecs/base64.cpp takes
// where the processor has AVX2 (base64_avx2available) and the environment
// leaves it free to. Never call them elsewhere.
#pragma once

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZMR_BASE64_AVX2 1
#endif

namespace zmr {

#ifdef ZMR_BASE64_AVX2
bool base64_avx2available();

// Decodes whole blocks of 32 characters from p while every character is of
// the alphabet; writes 24 bytes per block and returns the characters taken.
size_t base64_avx2_decodeblocks(const unsigned char* p, size_t n, unsigned char* o);

// Encodes 24 bytes at a time into 32 characters while 28 can be read;
// returns the bytes taken (a multiple of 24).
size_t base64_avx2_encodeblocks(const unsigned char* p, size_t n, char* o);
#else
inline bool base64_avx2available() { return false; }
#endif

}  // namespace zmr
