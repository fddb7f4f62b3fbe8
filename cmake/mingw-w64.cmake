# Cross-compiles for 64-bit Windows with Debian's mingw-w64, posix thread flavour (the win32
# flavour has no std::thread). Executables link the C and C++ runtimes statically, so the .exe
# runs without mingw's DLLs beside it.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DORVALIS_WINDOWS_DEPS="$(scripts/windows-deps.sh --print-prefix)"
#
# ORVALIS_WINDOWS_DEPS is the prefix holding the cross-built OpenSSL, libsodium, libcurl and
# GoogleTest; libraries, headers, CMake packages and pkg-config files are looked up there and in
# mingw-w64's own root only, never among the host's.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVALIS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVALIS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALIS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALIS_MINGW_TRIPLET}-windres)
# CMake cannot derive the binutils' prefix from a compiler name ending in "-posix".
find_program(CMAKE_AR ${ORVALIS_MINGW_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB ${ORVALIS_MINGW_TRIPLET}-ranlib REQUIRED)
find_program(CMAKE_NM ${ORVALIS_MINGW_TRIPLET}-nm)
find_program(CMAKE_OBJDUMP ${ORVALIS_MINGW_TRIPLET}-objdump)
find_program(CMAKE_STRIP ${ORVALIS_MINGW_TRIPLET}-strip)

if(NOT ORVALIS_WINDOWS_DEPS AND DEFINED ENV{ORVALIS_WINDOWS_DEPS})
  set(ORVALIS_WINDOWS_DEPS "$ENV{ORVALIS_WINDOWS_DEPS}")
endif()
set(ORVALIS_WINDOWS_DEPS "${ORVALIS_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows dependencies (scripts/windows-deps.sh --print-prefix)")
# try_compile() projects read this file again; they get the prefix from here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVALIS_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVALIS_MINGW_TRIPLET})
if(ORVALIS_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ORVALIS_WINDOWS_DEPS}")
  # pkg-config (pkg_check_modules) sees the prefix's .pc files and not the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVALIS_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix holds static archives only.
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the test programs under Wine (tests/windows/unitarios_wine.sh gives
# them a prefix of their own).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ORVALIS_WINE64_EMULADOR wine64 PATHS /usr/lib/wine)
  if(ORVALIS_WINE64_EMULADOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVALIS_WINE64_EMULADOR})
  endif()
endif()
