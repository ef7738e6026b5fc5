#include "services/entry.h"
#include "services/life/lifeops.h"
#include "store/sessionstore.h"
#include "tools/certificates/certtools.h"

namespace zmr {

int getsessionstoreinfo(const Session& s, sessionstoreinfo& out) {
  out = sessionstoreinfo{};
  if (int rc = enterservice(s); rc != kOk) return rc;
  X509* auth = nullptr;
  X509* sign = nullptr;
  if (int rc = getauthcert(s, &auth); rc != kOk) return rc;
  if (int rc = getsigncert(s, &sign); rc != kOk) return rc;
  sessionstoreinfo info;
  info.sessionid = s.number;
  if (int rc = getenvironment(s, &info.environment); rc != kOk) return rc;
  if (int rc = getcommonname(auth, info.commonname); rc != kOk) return rc;
  if (int rc = getproperty(s, "grantedpolicies", info.grantedpolicies); rc != kOk) return rc;
  if (int rc = getsigningcertificate(auth, info.authcertificate); rc != kOk) return rc;
  if (int rc = getsigningcertificate(sign, info.signcertificate); rc != kOk) return rc;
  out = std::move(info);
  return 0;
}

}  // namespace zmr
