# Cross-builds Windows x86-64 executables with MinGW-w64 (the posix thread
# model, which std::thread and the coroutine runtime need).
#
# VORN_WINDOWS_PREFIX names the prefix scripts/windows-deps filled with the
# libraries built for Windows; it is empty while that script builds them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLE}-windres)

set(VORN_WINDOWS_PREFIX "" CACHE PATH "Prefix of the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW_TRIPLE})
if(VORN_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VORN_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${VORN_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; every runtime library linked in, so the .exe needs only
# the DLLs Windows ships.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Source file names as the tree names them, not as this machine does: the
# executables carry no path of the build machine.
get_filename_component(VORN_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${VORN_TOOLCHAIN_ROOT}/=")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${VORN_TOOLCHAIN_ROOT}/=")
# Nor the debugging records of the runtime libraries, with their paths.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# ctest runs the .exe under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_TOOLCHAIN_ROOT}/scripts/wine-run)
