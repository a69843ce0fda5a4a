// GeoIpDatabase: one MaxMind DB country database held whole in memory, and
// the country lookup that rule evaluation uses. Loading reports errors;
// lookups never do (every problem gives no code).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.hpp"

namespace vorn::routing {

// The database's metadata as the file describes itself.
struct GeoIpMetadata {
  std::uint16_t binary_format_major_version = 0;
  std::uint16_t binary_format_minor_version = 0;
  std::uint64_t build_epoch = 0;
  std::string database_type;
  std::string description;  // the English description, if any
  std::uint16_t ip_version = 0;
  std::vector<std::string> languages;
  std::uint32_t node_count = 0;
  std::uint16_t record_size = 0;
};

class GeoIpDatabase {
 public:
  // Reads and checks the file. The error is the text that follows the path
  // in the start-up message ("IoError: ...", "InvalidDatabaseError: ...").
  static base::Result<GeoIpDatabase, std::string> load(const std::string& path);

  GeoIpDatabase(GeoIpDatabase&&) noexcept;
  GeoIpDatabase& operator=(GeoIpDatabase&&) noexcept;
  ~GeoIpDatabase();

  const GeoIpMetadata& metadata() const;

  // The `country.iso_code` of the record the address leads to, ASCII
  // uppercased. IPv4 addresses are looked up under ::/96 in an IPv6
  // database; IPv4-mapped IPv6 addresses are not translated.
  std::optional<std::string> country(const asio::ip::address& ip) const;
  std::optional<std::string> country(const asio::ip::address_v4& ip) const;
  std::optional<std::string> country(const asio::ip::address_v6& ip) const;

 private:
  struct Impl;
  explicit GeoIpDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::routing
