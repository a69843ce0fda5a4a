/*
 * Loads prebuilt MaxMind DB fixtures and checks the country answered for chosen addresses, the
 * metadata, and the error text for files that cannot be read. Each test opens its own database
 * through one helper and looks addresses up in text form through another. The last two tests check
 * that lookups still work after the file on disk shrinks and after the object is moved.
 */
#include "routing/geoip.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace vorn::routing {
namespace {

const std::string kV4 = std::string(ROUTING_FIXTURE_DIR) + "/country-v4.mmdb";
const std::string kV6 = std::string(ROUTING_FIXTURE_DIR) + "/country-v6.mmdb";

GeoIpDatabase load_ok(const std::string& path) {
  auto db = GeoIpDatabase::load(path);
  // ADD_FAILURE records the message without leaving the function; the fatal ASSERT macros cannot
  // be used here because they need a void return type.
  if (!db) ADD_FAILURE() << db.error();
  return std::move(db).value();
}

std::optional<std::string> country(const GeoIpDatabase& db, const char* ip) {
  // The text decides the address family, so the same helper drives both IPv4 and IPv6 lookups.
  // Malformed text makes make_address throw.
  return db.country(asio::ip::make_address(ip));
}

// The first 32 bits of `a09:909::` are the bytes 10, 9, 9, 9, so a lookup that simply walked an
// IPv4 tree with the leading bits would answer DE for it. The test expects no country.
TEST(GeoIp, Ipv4DatabaseGivesUppercasedCountryOfTheLongestNetwork) {
  auto db = load_ok(kV4);
  EXPECT_EQ(db.metadata().ip_version, 4);
  EXPECT_EQ(db.metadata().record_size, 24);
  EXPECT_EQ(db.metadata().database_type, "Vorn-Test-Country");
  EXPECT_EQ(db.metadata().binary_format_major_version, 2);
  EXPECT_EQ(db.metadata().description, "vorn routing test countries");
  EXPECT_GT(db.metadata().node_count, 0u);

  EXPECT_EQ(country(db, "10.9.9.9"), "DE");
  EXPECT_EQ(country(db, "10.1.2.3"), "FR");  // written lower case in the file
  // Only `country` counts, never the registered or represented country.
  EXPECT_EQ(country(db, "10.4.0.1"), "CA");
  EXPECT_EQ(country(db, "10.2.0.1"), std::nullopt);  // no country entry
  EXPECT_EQ(country(db, "10.3.0.1"), std::nullopt);  // country without iso_code
  EXPECT_EQ(country(db, "11.0.0.1"), std::nullopt);  // not in the database
  // An IPv6 address has no place in an IPv4 tree.
  EXPECT_EQ(country(db, "a09:909::"), std::nullopt);
}

TEST(GeoIp, Ipv4AddressInIpv6DatabaseIsFoundUnderTheFirst96Bits) {
  auto db = load_ok(kV6);
  EXPECT_EQ(db.metadata().ip_version, 6);
  EXPECT_EQ(country(db, "10.9.9.9"), "NL");
  // This spelling has 96 zero bits before the IPv4 bits, so it takes the same path through the
  // tree as plain 10.9.9.9. The `::ffff:` form sets 16 of those bits and leaves that path.
  EXPECT_EQ(country(db, "::10.9.9.9"), "NL");
  EXPECT_EQ(country(db, "::ffff:10.9.9.9"), std::nullopt);  // mapped form is not translated
  EXPECT_EQ(country(db, "2001:db8::1"), "JP");
  EXPECT_EQ(country(db, "2001:db9::1"), std::nullopt);
  EXPECT_EQ(country(db, "11.0.0.1"), std::nullopt);
}

TEST(GeoIp, EveryRecordWidthWalksTheSameTree) {
  for (int bits : {28, 32}) {
    auto db = load_ok(std::string(ROUTING_FIXTURE_DIR) + "/country-v6-" + std::to_string(bits) + ".mmdb");
    EXPECT_EQ(db.metadata().record_size, bits);
    EXPECT_EQ(country(db, "10.200.0.1"), "NL") << bits;
    EXPECT_EQ(country(db, "2001:db8:1::1"), "JP") << bits;
    EXPECT_EQ(country(db, "2001:db9::1"), std::nullopt) << bits;
  }
}

TEST(GeoIp, LoadErrorsCarryTheReaderText) {
  vorn::test::TempDir dir;
  auto missing = GeoIpDatabase::load(dir.path("absent.mmdb"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "IoError: No such file or directory");

  auto text = GeoIpDatabase::load(dir.write("countries.txt", "DE 10.0.0.0/8\n"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "InvalidDatabaseError: Could not find MaxMind DB metadata in file.");

  auto empty = GeoIpDatabase::load(dir.write("empty.mmdb", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "InvalidDatabaseError: Could not find MaxMind DB metadata in file.");

  // The marker present, the metadata after it not a valid map.
  auto broken = GeoIpDatabase::load(dir.write("broken.mmdb", std::string("\xAB\xCD\xEFMaxMind.com\x01\x02\x03", 17)));
  ASSERT_FALSE(broken);
  // The test accepts either error type, since it pins only that the damage is reported and not at
  // which stage decoding fails.
  EXPECT_TRUE(broken.error().starts_with("InvalidDatabaseError: ") || broken.error().starts_with("DecodingError: "))
      << broken.error();
}

// The database is read whole: shortening the file on disk afterwards must not
// affect (or crash) lookups.
TEST(GeoIp, LookupsUseTheCopyReadAtLoad) {
  vorn::test::TempDir dir;
  auto path = dir.path("copy.mmdb");
  // A copy is needed because the test cuts the file to zero bytes, which would ruin the shared
  // fixture for the other tests.
  std::filesystem::copy_file(kV4, path);
  auto db = load_ok(path);
  std::error_code ec;
  std::filesystem::resize_file(path, 0, ec);
  if (ec) GTEST_SKIP() << "this system refuses to shorten a file in use: " << ec.message();
  EXPECT_EQ(country(db, "10.9.9.9"), "DE");
  EXPECT_EQ(country(db, "10.1.2.3"), "FR");
}

TEST(GeoIp, MovedDatabaseKeepsWorking) {
  auto db = load_ok(kV6);
  GeoIpDatabase moved = std::move(db);
  EXPECT_EQ(country(moved, "10.0.0.1"), "NL");
}

}  // namespace
}  // namespace vorn::routing
