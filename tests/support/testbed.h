// A test against TLS stand-ins with a merchant session of its own: the test
// bed of support/standin.h and a session opened over its trust store.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "store/sessionstore.h"
#include "support/standin.h"

namespace zmrtest {

// SetUp makes the test bed (named after the test suite), opens a merchant
// session over it with the library's loader and takes its state and its SDM
// client context; TearDown closes the session. A fixture that overrides
// SetUp calls this one first and stops when it failed (HasFatalFailure);
// one that overrides TearDown lets go of what it holds, then calls this one.
class TestbedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Appends a property to the session, as its properties file would hold it.
  void property(const std::string& name, const std::string& value);

  TlsTestbed bed;
  int session = -1;
  zmr::SessionRef state;
  SSL_CTX* client = nullptr;  // the session's own context for SDM exchanges
};

}  // namespace zmrtest
