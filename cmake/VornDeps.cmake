# Every dependency comes from a Debian package (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)

# Standalone Asio is header-only and ships no CMake config.
add_library(vorn_asio INTERFACE)
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio INTERFACE Threads::Threads)
add_library(vorn::asio ALIAS vorn_asio)

# The TOML reader (toml11, header-only) needs no target; its header is
# included by the configuration loader alone.
