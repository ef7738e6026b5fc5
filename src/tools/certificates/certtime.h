// Time texts of certificates and signatures: conversion to epoch seconds
// and to display text. Pure functions of their arguments.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zmr {

// Epoch seconds of a UTC GeneralizedTime text "YYYYMMDDHHMMSSZ", with an
// optional fraction of seconds ("YYYYMMDDHHMMSS.fffZ", dropped). Exact for
// every year 0000..9999, also before 1970 (negative). false for any other
// text (wrong length, non-digits, out-of-range fields, no "Z").
bool gentimetotime(std::string_view text, int64_t& seconds);
// Epoch seconds of a UTCTime or GeneralizedTime; false when it cannot be
// converted.
bool asn1timetotime(const ASN1_TIME* time, int64_t& seconds);
// Display form, "Feb  3 14:05:09 2027 GMT" (as ASN1_GENERALIZEDTIME_print);
// false when the time cannot be printed.
bool gentimetostring(const ASN1_GENERALIZEDTIME* time, std::string& out);
// Display form of a UTCTime or GeneralizedTime through its
// GeneralizedTime: 0, 1 when there is no time or it cannot be converted, 2
// when it cannot be printed.
int displaytime(const ASN1_TIME* t, std::string& out);

}  // namespace zmr
