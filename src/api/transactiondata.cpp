// Exported function of the transaction-data scheme.
#include "api/frame.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/sessionstore.h"

using namespace zmr;

ZMR_EXPORT int zmr_decrypttransactiondata(int session, const char* enckey, const char* encdata, const char* encauth,
                                          const char* operation, const char* extra, char** data, char** basekey) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(enckey));
  ZMR_TRY(requiredtext(encdata));
  ZMR_TRY(requiredtext(encauth));
  ZMR_TRY(requiredtext(operation));
  ZMR_TRY(optionaltext(extra));
  ZMR_TRY(required(data));
  ZMR_TRY(required(basekey));
  *data = nullptr;
  *basekey = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    SecretString plain, key;
    std::optional<std::string_view> extratext;
    // A null extra becomes an absent value, so the service can tell it apart from a present empty
    // text.
    if (extra != nullptr) extratext = extra;
    ZMR_TRY(decrypttransactiondata(*s, enckey, encdata, encauth, operation, extratext, plain, key));
    ZMR_TRY(handout(plain, data));
    // Both outputs are handed out or neither is. If the key copy fails, the data buffer already
    // handed out is freed and reset, so the caller owns nothing.
    if (int rc = handout(key, basekey); rc != kOk) {
      std::free(*data);
      *data = nullptr;
      return rc;
    }
    return 0;
  });
}
