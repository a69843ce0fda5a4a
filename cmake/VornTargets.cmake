# Shared compile settings for every target of the project.
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
# g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vorn_warnings INTERFACE -Wshadow=local -Wno-mismatched-new-delete)
endif()
if(VORN_WERROR)
  target_compile_options(vorn_warnings INTERFACE -Werror)
endif()
if(VORN_SANITIZE)
  target_compile_options(vorn_warnings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vorn_warnings INTERFACE -fsanitize=address,undefined)
  # clang 14 cannot emit the function-type check for some coroutine frames
  # ("Cannot represent a difference across sections"); the rest of UBSan stays.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(vorn_warnings INTERFACE -fno-sanitize=function)
  endif()
endif()

# vorn_library(<name> SOURCES ... DEPS ...): one static library per subsystem
# folder, exposed as vorn::<name>, with src/ as its include root.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name} STATIC ${ARG_SOURCES})
  add_library(vorn::${name} ALIAS vorn_${name})
  target_include_directories(vorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vorn_${name} PUBLIC ${ARG_DEPS} PRIVATE vorn_warnings)
endfunction()

# vorn_windows_resources(<target> <description>): on Windows, the program's
# manifest and a version resource naming the build id (src/client/build_info.hpp).
function(vorn_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/client/build_info.hpp id_line REGEX "kBuildId = \"")
  string(REGEX REPLACE ".*kBuildId = \"([^\"]+)\".*" "\\1" VORN_BUILD_ID "${id_line}")
  set(VORN_RESOURCE_NAME ${target})
  set(VORN_RESOURCE_DESCRIPTION "${description}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(VORN_RESOURCE_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${VORN_RESOURCE_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/client/build_info.hpp)
endfunction()
