// Base64 as every certificate, signature, key and encrypted field travels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "misc/secret.h"

namespace zmr {

// One line of standard base64 with "=" padding, no line break.
// 21001 for empty input, 33002 for more than INT_MAX bytes. The wiped forms
// write secrets straight into wiped storage.
int encodebase64(const unsigned char* data, size_t length, std::string& out);
int encodebase64(const unsigned char* data, size_t length, WipedString& out);
inline int encodebase64(std::string_view data, std::string& out) {
  return encodebase64(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
}
inline int encodebase64(std::string_view data, WipedString& out) {
  return encodebase64(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
}

// Strict, whole decoding: line breaks and blanks anywhere are skipped; an
// invalid character, misplaced padding or an incomplete final group fails
// with 21002, as does text that decodes to nothing. On failure out is empty.
int decodebase64(std::string_view text, std::vector<unsigned char>& out);
int decodebase64(std::string_view text, WipedBytes& out);

// The pure codec, without the recent-error line. false on invalid input.
std::string base64_encode(const unsigned char* data, size_t length);
bool base64_decode(std::string_view text, std::vector<unsigned char>& out);

// The codec on buffers: base64_encodeto writes base64_encodedlength(length)
// characters; base64_decodeto needs room for base64_decodedroom(text)
// bytes and sets produced.
inline size_t base64_encodedlength(size_t length) { return (length + 2) / 3 * 4; }
inline size_t base64_decodedroom(std::string_view text) { return text.size() / 4 * 3 + 3; }
void base64_encodeto(const unsigned char* data, size_t length, char* out);
bool base64_decodeto(std::string_view text, unsigned char* out, size_t& produced);

// The codec over a text in pieces (cut anywhere), for texts whose bytes
// need not be kept whole: each piece needs room for
// base64_decodedroom(piece) bytes, the end for 2. Together they accept and
// give exactly what base64_decodeto does for the whole text.
struct Base64Decoding {
  unsigned group = 0;
  int have = 0;
  int padding = 0;
};
bool base64_decodepiece(Base64Decoding& state, std::string_view piece, unsigned char* out, size_t& produced);
bool base64_decodeend(const Base64Decoding& state, unsigned char* out, size_t& produced);

// The codec takes one of two paths, chosen once in the process: blocks of
// 32 characters in AVX2 where the processor has it, else the scalar codec
// alone (which always does the ends of a text and what the blocks leave).
// The choice is made while the library loads; the environment variable
// ZMR_BASE64, read then and only then, keeps the codec to the scalar path
// when it is "scalar" (to test that path on any processor); unset or any
// other value leaves the choice to the processor.
// Both paths give the same bytes and verdicts. Neither lets the value of a
// byte encoded, or of an alphabet character decoded, pick a branch or a
// memory address (tests/tools/base64_constanttime.cpp checks the encoder);
// where a text holds blanks, padding or characters outside the alphabet
// does, and so does the verdict, down to the spare bits of a padded group.
enum class Base64Path { scalar, avx2 };
Base64Path base64_path();
bool base64_pathavailable(Base64Path path);

// The codec on the path named, whatever was chosen, for holding the two
// side by side; AVX2 where the processor lacks it runs scalar.
void base64_encodeto(Base64Path path, const unsigned char* data, size_t length, char* out);
bool base64_decodeto(Base64Path path, std::string_view text, unsigned char* out, size_t& produced);
bool base64_decodepiece(Base64Path path, Base64Decoding& state, std::string_view piece, unsigned char* out,
                        size_t& produced);

// The recent-error line of text that decodebase64 refuses; 21002.
int base64decodefailure();

}  // namespace zmr
