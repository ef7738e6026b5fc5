// Two-key triple DES (DES-EDE-CBC, zero IV, PKCS#7 padding) over base64
// texts.
#pragma once

#include <string>
#include <string_view>

#include "misc/secret.h"

namespace zmr {

struct Session;

int symmetricencrypt(const Session& s, std::string_view key, std::string_view plain, SecretString& out);
int symmetricdecrypt(const Session& s, std::string_view key, std::string_view cipher, SecretString& out);

// The work of both, one direction or the other.
int tripledes(const Session& s, std::string_view key, std::string_view input, bool encrypt, SecretString& out);

}  // namespace zmr
