// Run under valgrind's memcheck: the bytes to encode are marked undefined,
// so memcheck reports every branch and memory address that depends on
// them. Both paths must encode without one. (Decoding is not checked this
// way: it branches, as it must, on whether characters are of the alphabet.)
#include <valgrind/memcheck.h>

#include <cstdio>
#include <vector>

#include "tools/codecs/base64.h"

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "run this under valgrind --tool=memcheck\n");
    return 2;
  }
  std::vector<unsigned char> secret(300);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 167 + 13);
  for (zmr::Base64Path path : {zmr::Base64Path::scalar, zmr::Base64Path::avx2}) {
    for (size_t n = 1; n <= secret.size(); ++n) {
      std::vector<char> text(zmr::base64_encodedlength(n));
      VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), n);
      zmr::base64_encodeto(path, secret.data(), n, text.data());
      VALGRIND_MAKE_MEM_DEFINED(secret.data(), n);
      VALGRIND_MAKE_MEM_DEFINED(text.data(), text.size());
    }
  }
  const unsigned long errors = VALGRIND_COUNT_ERRORS;
  std::printf("%lu branches or addresses hang on the bytes encoded\n", errors);
  return errors == 0 ? 0 : 1;
}
