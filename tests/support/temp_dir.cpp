/*
 * Creates a randomly named directory under the system's temporary path, writes files into it and
 * deletes the whole tree on destruction. The constructor sets path_, on which the rest builds, or
 * throws once 100 names have all been taken.
 */
#include "temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vorn::test {

TempDir::TempDir() {
  // create_directory reports whether it made the folder, so a name another
  // process holds is never shared.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("vorn-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which would end the process from a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, std::string_view text) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return p.generic_string();
}

}  // namespace vorn::test
