// The DigestInfo that a PKCS#1 v1.5 signature in an HSM signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zmr {

// DER DigestInfo of the data for PKCS#1 v1.5 signing in an HSM: SHA-1 for
// a key of exactly 1024 bits (35 bytes), SHA-256 otherwise (51 bytes).
// 12006, 12007, 12008 when digesting fails, 33001.
int createhashforpkcs1(const unsigned char* data, size_t length, std::vector<unsigned char>& out, int64_t keybits);

}  // namespace zmr
