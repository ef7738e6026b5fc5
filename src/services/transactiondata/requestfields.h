// The fields of a client's request once decrypted, read alike by the
// transaction's initialisation and its verification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/threadstore.h"

namespace zmr {

struct Session;

// The value of the first field of the request's form named name (without
// regard to case), form-decoded; nullopt when there is none.
std::optional<std::string> formfield(std::string_view form, std::string_view name);
// The client's traceId field must equal the info item traceId byte for
// byte. 39009, the item's code, 39008; the line starts with at.
int checktraceid(const Session& s, std::string_view form, const Where& at);

}  // namespace zmr
