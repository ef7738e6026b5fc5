// Certificate field readers.
//
// Each reader takes an X.509 certificate owned by the caller, reads one
// field without changing the object and hands it back through its
// out-parameter, which is written only on success. The few that read the
// session itself take its state. Nothing here takes a lock, so every
// function may run on many threads over shared objects.
//
// Failures append one "certtools_<reader>: ..." line to the recent error
// and return the code (6xxx, 33001, or the inner code where noted).
#pragma once

#include <openssl/x509.h>

#include <string>

namespace zmr {

struct Session;

// Dotted form of an object identifier, whole; "" when it has none.
std::string oidtext(const ASN1_OBJECT* obj);

int getvalidfromdate(X509* cert, std::string& out);  // 6018, 6015
int getvalidtodate(X509* cert, std::string& out);    // 6019, 6015
// Whole days from now until notAfter, truncated toward zero; 6019 when
// notAfter cannot be converted.
int getdaysuntilexpire(X509* cert, int& days);
// RFC 2253 text, most specific entry first; a '/' becomes ',' ("//" gives
// '/', a leading single '/' is dropped). An empty name gives "".
int getsubjectname(X509* cert, std::string& out);
int getissuername(X509* cert, std::string& out);
// The subject's last commonName, one byte per character up to U+00FF
// (Latin-1), "\UXXXX" above. 6011 when missing or empty, 33001 (without a
// line) when no memory is left.
int getcommonname(X509* cert, std::string& out);
// Bytes of the subject's last serialNumber, else of its last OU; 6004.
int getuniqueid(X509* cert, std::string& out);
int getemailaddress(X509* cert, std::string& out);  // 6013
// Full decimal value of the serial number, any length, "-" when negative.
int getserialnumber(X509* cert, std::string& out);
int getversionnumber(X509* cert, std::string& out);  // "1".."3"
// Both key readers give 33001 when the certificate's key was lost to an
// allocation failure while it was parsed.
int getkeyalgorithm(X509* cert, std::string& out);  // "RSA", "DSA"; 6003
// Key size in bits: for RSA the modulus length in whole bytes times 8, for
// other keys their size in bits; "0" when the key cannot be read.
int getkeysize(X509* cert, std::string& out);
// First policy OID of the last decodable certificatePolicies extension;
// "" (code 0) without one. 6008 no extensions, or a policies extension
// that holds no policy.
int getpolicyoid(X509* cert, std::string& out);
// Quiet forms of getcommonname and getpolicyoid, for callers that report by
// code alone: the same results and codes, and in *line the recent-error
// line the reader would have written (nullptr for none), written nowhere.
int readcommonname(X509* cert, std::string& out, const char** line);
int readpolicyoid(X509* cert, std::string& out, const char** line);
// One-line base64 of the DER certificate; base64 codes pass through.
int getsigningcertificate(X509* cert, std::string& out);
// URI of the first OCSP entry of the authority-information-access
// extension (caIssuers entries and other name types are passed over); 6009
// when there is none.
int getaialocation(X509* cert, std::string& out);
// From the subjectDirectoryAttributes extension: telephone number bytes
// (6027), date of birth in display form (6007).
int getphonenumber(X509* cert, std::string& out);
int getdateofbirth(X509* cert, std::string& out);
// The scheme's own extensions; the last one present wins. 6006 / 6005.
int getbankname(X509* cert, std::string& out);
int getoriginator(X509* cert, std::string& out);
// Common name of the session's signing certificate: 6024 none, 6026.
int get_merchant_name(const Session& s, std::string& out);
// "<serial>-<originator>" of the session's authentication certificate:
// 6024 none, 6025.
int get_merchant_id(const Session& s, std::string& out);

}  // namespace zmr
