// Shared pieces of the server tests: a test certificate authority made once
// per test binary by scripts/make-test-cert, and small helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "crypto/uuid.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server::fixture {

inline constexpr std::string_view kUserText = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";

inline crypto::Uuid user_uuid() { return *crypto::parse_uuid(kUserText); }

// ca.der, server.pem and server.key for "localhost", made at first use.
struct TestCertificates {
  test::TempDir dir;
  std::string certificate, key;
  base::Bytes ca_der;

  TestCertificates() {
#ifdef VORN_TEST_CERT_DIR
    // A Windows suite cannot run the script: the build made them on the host.
    for (const char* name : {"ca.der", "server.pem", "server.key"})
      std::filesystem::copy_file(std::string(VORN_TEST_CERT_DIR) + "/" + name, dir.path(name));
#else
    const std::string command =
        std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path() + "' localhost >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-cert failed");
#endif
    certificate = dir.path() + "/server.pem";
    key = dir.path() + "/server.key";
    std::ifstream in(dir.path() + "/ca.der", std::ios::binary);
    ca_der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static const TestCertificates& get() {
    static const TestCertificates certs;
    return certs;
  }
};

}  // namespace vorn::server::fixture
