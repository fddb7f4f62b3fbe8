# The Windows build's libraries, for a cross build with cmake/mingw-w64.cmake:
# OpenSSL, libsodium, libcurl (Schannel) and GoogleTest cross-built from
# Debian's sources into ORVALIS_WINDOWS_DEPS (scripts/windows-deps.sh), and
# the header-only ones (fmt, nlohmann/json, Boost) from the host's Debian
# packages. Everything is linked statically: nothing to ship beside the .exe.
# The targets carry the names the Linux build gets from find_package.
if(NOT ORVALIS_WINDOWS_DEPS OR NOT EXISTS ${ORVALIS_WINDOWS_DEPS}/lib/libcrypto.a)
  message(FATAL_ERROR "ORVALIS_WINDOWS_DEPS must name the prefix scripts/windows-deps.sh "
                      "prints (now: '${ORVALIS_WINDOWS_DEPS}')")
endif()
set(_deps ${ORVALIS_WINDOWS_DEPS})

# Only these folders of the host's /usr/include: the host's C headers must
# never reach the cross compiler.
set(_cabecalhos ${CMAKE_BINARY_DIR}/cabecalhos-do-host)
file(MAKE_DIRECTORY ${_cabecalhos})
foreach(_pasta fmt nlohmann boost)
  if(NOT EXISTS ${_cabecalhos}/${_pasta})
    file(CREATE_LINK /usr/include/${_pasta} ${_cabecalhos}/${_pasta} SYMBOLIC)
  endif()
endforeach()

find_package(Threads REQUIRED)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_cabecalhos})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_cabecalhos})

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_cabecalhos})
# Asio on Windows: Windows 7 and later's API, sockets from ws2_32.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN
                                                    NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(Boost::boost ALIAS Boost::headers)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libcrypto.a)
target_include_directories(OpenSSL::Crypto SYSTEM INTERFACE ${_deps}/include)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libssl.a)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libsodium.a)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${_deps}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libcurl.a)
target_include_directories(CURL::libcurl SYSTEM INTERFACE ${_deps}/include)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE ws2_32 crypt32 secur32 bcrypt advapi32)

if(ORVALIS_TESTS)
  foreach(_gt gtest gtest_main gmock gmock_main)
    add_library(GTest::${_gt} STATIC IMPORTED)
    set_target_properties(GTest::${_gt} PROPERTIES IMPORTED_LOCATION ${_deps}/lib/lib${_gt}.a)
    target_include_directories(GTest::${_gt} SYSTEM INTERFACE ${_deps}/include)
    target_link_libraries(GTest::${_gt} INTERFACE Threads::Threads)
  endforeach()
endif()
