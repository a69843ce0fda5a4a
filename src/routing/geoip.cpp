#include "routing/geoip.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <asio/ip/udp.hpp>
#include <maxminddb.h>

#include "routing/domain_text.hpp"
#include "base/file_read.hpp"

namespace vorn::routing {
namespace {

// The format's metadata start marker: AB CD EF then "MaxMind.com".
constexpr std::string_view kMetadataMarker =
    "\xAB\xCD\xEF"
    "MaxMind.com";

std::string open_error_text(int status, int saved_errno) {
  switch (status) {
    case MMDB_FILE_OPEN_ERROR:
    case MMDB_IO_ERROR:
      if (saved_errno != 0) return "IoError: " + std::generic_category().message(saved_errno);
      return std::string("IoError: ") + MMDB_strerror(status);
    case MMDB_INVALID_DATA_ERROR: return std::string("DecodingError: ") + MMDB_strerror(status);
    default: return std::string("InvalidDatabaseError: ") + MMDB_strerror(status);
  }
}

GeoIpMetadata copy_metadata(const MMDB_metadata_s& m) {
  GeoIpMetadata out;
  out.binary_format_major_version = m.binary_format_major_version;
  out.binary_format_minor_version = m.binary_format_minor_version;
  out.build_epoch = m.build_epoch;
  if (m.database_type) out.database_type = m.database_type;
  for (std::size_t i = 0; i < m.description.count; ++i) {
    const auto* d = m.description.descriptions[i];
    if (!d || !d->description) continue;
    bool english = d->language && std::strcmp(d->language, "en") == 0;
    if (english || out.description.empty()) out.description = d->description;
    if (english) break;
  }
  out.ip_version = m.ip_version;
  for (std::size_t i = 0; i < m.languages.count; ++i)
    if (m.languages.names[i]) out.languages.emplace_back(m.languages.names[i]);
  out.node_count = m.node_count;
  out.record_size = m.record_size;
  return out;
}

}  // namespace

// The reader decodes the format; its own copy of the file is a memory map,
// which a later truncation of the file on disk would turn into a crash on
// the next lookup. So the reader is pointed at our in-memory copy instead
// and its map is never touched again (it is only released at close).
struct GeoIpDatabase::Impl {
  std::string content;
  MMDB_s mmdb{};
  const std::uint8_t* mapped = nullptr;
  GeoIpMetadata metadata;

  ~Impl() {
    mmdb.file_content = mapped;
    MMDB_close(&mmdb);
  }
};

GeoIpDatabase::GeoIpDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeoIpDatabase::GeoIpDatabase(GeoIpDatabase&&) noexcept = default;
GeoIpDatabase& GeoIpDatabase::operator=(GeoIpDatabase&&) noexcept = default;
GeoIpDatabase::~GeoIpDatabase() = default;

const GeoIpMetadata& GeoIpDatabase::metadata() const { return impl_->metadata; }

base::Result<GeoIpDatabase, std::string> GeoIpDatabase::load(const std::string& path) {
  auto content = base::read_whole_file(path);
  if (!content) return base::fail("IoError: " + content.error().text());
  if (std::string_view(*content).rfind(kMetadataMarker) == std::string_view::npos)
    return base::fail(std::string("InvalidDatabaseError: Could not find MaxMind DB metadata in file."));

  auto impl = std::make_unique<Impl>();
  impl->content = std::move(content).value();
  errno = 0;
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->mmdb);
  int saved_errno = errno;
  if (status != MMDB_SUCCESS) {
    impl->mmdb = MMDB_s{};  // nothing to close
    return base::fail(open_error_text(status, saved_errno));
  }
  impl->mapped = impl->mmdb.file_content;

  MMDB_s& db = impl->mmdb;
  const auto* copy = reinterpret_cast<const std::uint8_t*>(impl->content.data());
  std::size_t size = impl->content.size();
  if (db.file_size < 0 || static_cast<std::size_t>(db.file_size) != size ||
      std::memcmp(db.file_content, copy, size) != 0)
    return base::fail(std::string("IoError: the file changed while it was being read"));
  db.data_section = copy + (db.data_section - db.file_content);
  db.metadata_section = copy + (db.metadata_section - db.file_content);
  db.file_content = copy;

  impl->metadata = copy_metadata(db.metadata);
  return GeoIpDatabase(std::move(impl));
}

std::optional<std::string> GeoIpDatabase::country(const asio::ip::address& ip) const {
  return ip.is_v4() ? country(ip.to_v4()) : country(ip.to_v6());
}

namespace {

std::optional<std::string> country_of(const MMDB_s& db, const sockaddr* address) {
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_sockaddr(&db, address, &error);
  if (error != MMDB_SUCCESS || !found.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return ascii_uppercase(std::string_view(data.utf8_string, data.data_size));
}

}  // namespace

// The endpoint lays the address out as the system's socket address, which
// is what the lookup takes; the port plays no part.
std::optional<std::string> GeoIpDatabase::country(const asio::ip::address_v4& ip) const {
  const asio::ip::udp::endpoint at(ip, 0);
  return country_of(impl_->mmdb, at.data());
}

std::optional<std::string> GeoIpDatabase::country(const asio::ip::address_v6& ip) const {
  const asio::ip::udp::endpoint at(ip, 0);
  return country_of(impl_->mmdb, at.data());
}

}  // namespace vorn::routing
