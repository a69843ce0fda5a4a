// The system's root certificates reach OpenSSL: on Linux the bundle of
// ca-certificates, on Windows the "ROOT" certificate store (under Wine, the
// host's roots that Wine imports).
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "platform/system_roots.hpp"

namespace vorn::platform {
namespace {

TEST(SystemRoots, TheMachinesRootsAreLoaded) {
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(load_system_roots(store));
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0) << "no root certificate loaded";
  X509_STORE_free(store);
}

}  // namespace
}  // namespace vorn::platform
