// Base64 of arbitrary input on both codec paths (the same where the
// processor lacks AVX2): never a crash; the input as text gets the same
// verdict and bytes on both, and whatever decodes re-encodes, alike on
// both, to the text without its blanks (strict decoding leaves one text
// for each bytes); the input as bytes encodes alike on both and decodes
// back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/codecs/base64.h"

namespace {

using zmr::Base64Path;

bool decoded(Base64Path path, std::string_view text, std::vector<unsigned char>& out) {
  out.assign(zmr::base64_decodedroom(text), 0);
  size_t n = 0;
  const bool ok = zmr::base64_decodeto(path, text, out.data(), n);
  out.resize(ok ? n : 0);
  return ok;
}

std::string encoded(Base64Path path, const std::vector<unsigned char>& bytes) {
  std::string out(zmr::base64_encodedlength(bytes.size()), '\0');
  zmr::base64_encodeto(path, bytes.data(), bytes.size(), out.data());
  return out;
}

// Encodes bytes on both paths: the same text, which decodes back on both.
std::string roundtrip(const std::vector<unsigned char>& bytes) {
  const std::string text = encoded(Base64Path::scalar, bytes);
  if (encoded(Base64Path::avx2, bytes) != text) std::abort();
  std::vector<unsigned char> back;
  for (Base64Path path : {Base64Path::scalar, Base64Path::avx2}) {
    if (!decoded(path, text, back) || back != bytes) std::abort();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> scalar, wide;
  const bool ok = decoded(Base64Path::scalar, text, scalar);
  if (decoded(Base64Path::avx2, text, wide) != ok || wide != scalar) std::abort();
  if (ok) {
    std::string unbroken;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') unbroken += c;
    }
    if (roundtrip(scalar) != unbroken) std::abort();
  }
  roundtrip(std::vector<unsigned char>(data, data + size));
  return 0;
}
