// Certificate checks: key usage and policy.
//
// The certificate belongs to the caller and is only read; nothing here
// takes a lock. Failures append one "certtools_<check>: ..." line to the
// recent error (except where noted) and return the code.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace zmr {

struct Session;

// keyusagecode: 1 digitalSignature .. 9 decipherOnly.
inline constexpr int kUsageAuthentication = 1;  // digitalSignature
inline constexpr int kUsageSigning = 2;         // nonRepudiation

// 0 when the certificate's keyUsage extension has every bit the codes
// name (codes outside 1..9 name none; count < 1 requires nothing), else
// 6002 without a recent-error line. A certificate without the extension
// has no bits. 33002 for null codes with a positive count.
int checkusageextensions(X509* cert, const int* codes, int count);
// "authentication", "signing" or "authentication, signing"; 6012 neither.
int getkeyusage(X509* cert, std::string& out);
// 0 when the first policy of a certificatePolicies extension is one of the
// comma-separated entries of the session's grantedpolicies property (blanks
// around entries ignored; an entry "ALL" grants every policy) or equals
// extraoid (may be null). 6001 otherwise; 2004 when grantedpolicies is
// missing.
int isvalidpolicy(const Session& s, X509* cert, const char* extraoid);

}  // namespace zmr
