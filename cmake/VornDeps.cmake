# Every dependency comes from a Debian package (scripts/install-deps); a
# Windows build links the same libraries built from Debian's source packages
# (scripts/windows-deps) and takes the header-only ones from the host.
find_package(Threads REQUIRED)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The header-only libraries come from the host's Debian packages through a
  # folder of links: /usr/include itself must not be on a cross build's path.
  set(VORN_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${VORN_HOST_HEADERS})
  foreach(entry asio asio.hpp nlohmann toml toml.hpp)
    file(CREATE_LINK /usr/include/${entry} ${VORN_HOST_HEADERS}/${entry} SYMBOLIC)
  endforeach()
  include_directories(SYSTEM ${VORN_HOST_HEADERS})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  # The libraries scripts/windows-deps built are static archives.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
endif()
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
if(WIN32)
  # The static libmaxminddb resolves names through Winsock, which its
  # pkg-config file leaves out.
  set_property(TARGET PkgConfig::MAXMINDDB APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
endif()

# Standalone Asio is header-only and ships no CMake config.
add_library(vorn_asio INTERFACE)
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(vorn_asio INTERFACE ws2_32 mswsock)
endif()
add_library(vorn::asio ALIAS vorn_asio)

# The TOML reader (toml11, header-only) needs no target; its header is
# included by the configuration loader alone.
