// OpenSSL in the Windows programs reads no configuration and loads no
// module: a configuration planted where OPENSSL_CONF points, naming a
// provider DLL planted where OPENSSL_MODULES points, is never acted on, nor
// is a module asked for outright. Its own program, since the first
// initialisation decides for the whole process.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "platform/openssl_setup.hpp"

namespace vorn::platform {
namespace {

std::string program_directory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string out(path, n);
  return out.substr(0, out.find_last_of("\\/"));
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(OpensslSetup, PlantedConfigurationAndModulesAreNeverLoaded) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "vorn-planted-ssl-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string module = dir + "\\planted.dll";
  const std::string marker = dir + "\\loaded";
  const std::string config = dir + "\\openssl.cnf";
  ASSERT_TRUE(CopyFileA((program_directory() + "\\planted\\planted.dll").c_str(), module.c_str(), FALSE));
  DeleteFileA(marker.c_str());
  // With diagnostics on, a provider that fails to load fails OpenSSL's
  // start, so a configuration that was read could not go unnoticed.
  std::FILE* file = std::fopen(config.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(
      "config_diagnostics = 1\n"
      "openssl_conf = vorn_init\n"
      "[vorn_init]\n"
      "providers = vorn_providers\n"
      "[vorn_providers]\n"
      "planted = vorn_planted\n"
      "[vorn_planted]\n"
      "module = planted\n"
      "activate = 1\n",
      file);
  std::fclose(file);
  ASSERT_EQ(_putenv_s("OPENSSL_CONF", config.c_str()), 0);
  ASSERT_EQ(_putenv_s("OPENSSL_MODULES", dir.c_str()), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("VORN_PLANTED_MARKER", marker.c_str()));

  ASSERT_TRUE(prepare_openssl());
  // What the programs use: a digest and an AEAD from the default provider,
  // and a TLS context (libssl asks for the configuration on its own).
  EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(digest, nullptr);
  EVP_MD_free(digest);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EXPECT_NE(cipher, nullptr);
  EVP_CIPHER_free(cipher);
  SSL_CTX* tls = SSL_CTX_new(TLS_method());
  EXPECT_NE(tls, nullptr);
  SSL_CTX_free(tls);
  EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "planted"));
  EXPECT_FALSE(exists(marker)) << "the planted configuration loaded the planted module";

  // Asked outright, by name (through OPENSSL_MODULES) or by path, no module
  // loads either.
  EXPECT_EQ(OSSL_PROVIDER_load(nullptr, "planted"), nullptr);
  EXPECT_EQ(OSSL_PROVIDER_load(nullptr, module.c_str()), nullptr);
  EXPECT_FALSE(exists(marker)) << "a provider module was loaded";

  DeleteFileA(marker.c_str());
  DeleteFileA(module.c_str());
  DeleteFileA(config.c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
}  // namespace vorn::platform
