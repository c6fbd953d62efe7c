# The Windows tree (cross-built with cmake/mingw-w64.cmake): its backend folder, its
# libraries from the folder `scripts/setup windows` fills, and how its tests run.
set(VYR_BACKEND win32)

# The subsystems built for Windows: all of them. The network layers need the QUIC stack that
# `scripts/setup windows` cross-builds (PkgConfig::QUIC below).
set(VYR_WINDOWS_SUBSYSTEMS base platform proto store term broker budget net pairing nethost)

# Tests that exercise the POSIX backend itself (descriptors, signals, /proc, Unix sockets),
# and those whose fixtures and helper programs are written the POSIX way (folders, variables
# and file modes; `sh` seats, SIGKILL, fork): the store's, the terminal's seats and program
# search, the broker's, and the measurement's run of the real executable. The Windows
# backend has its own under tests/<subsystem>/win32/.
set(VYR_POSIX_ONLY_TESTS
    "/tests/platform/(local_socket|piped_child|process_sample|program_path|temp_dir)_test\\.cpp$|/tests/store/[a-z_]+_test\\.cpp$|/tests/term/(platform_pty|pty|reader|winprog)_test\\.cpp$|/tests/broker/[a-z_]+_test\\.cpp$|/tests/budget/(budget_run|harness)_test\\.cpp$")

if(NOT EXISTS "${VYR_WIN_DEPS}/include/fmt/format.h")
  message(FATAL_ERROR "No Windows libraries in ${VYR_WIN_DEPS}: run scripts/setup windows")
endif()

# The Windows tree exists to run its tests under wine, within CI's time: no debugger reads
# its binaries, and debug information would double the cross-build's time (static test
# executables of some 70 MB each). Optimised lightly, as its tests need no speed.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")

# The pseudo-console declarations need Windows 10 1809's headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006 WIN32_LEAN_AND_MEAN NOMINMAX)

# Header-only libraries from the private include folder, which holds nothing else.
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${VYR_WIN_DEPS}/include")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${VYR_WIN_DEPS}/include")

find_library(VYR_SODIUM_LIBRARY NAMES libsodium.a sodium)
if(VYR_SODIUM_LIBRARY)
  add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
  target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE "${VYR_WIN_DEPS}/prefix/include")
  target_link_libraries(PkgConfig::SODIUM INTERFACE "${VYR_SODIUM_LIBRARY}")
  # A static libsodium: its declarations must not ask for DLL imports.
  target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
endif()

# The QUIC endpoint's libraries, static: ngtcp2 with its GnuTLS helper, GnuTLS, and the
# libraries GnuTLS sits on, in link order, then the Windows libraries GnuTLS calls for
# sockets, the system's certificate and key stores, and random numbers. ngtcp2's static
# archives carry a _static suffix, and its headers declare DLL imports unless told the
# library is static.
set(vyr_quic_archives libngtcp2_crypto_gnutls_static.a libngtcp2_static.a libgnutls.a
    libhogweed.a libnettle.a libgmp.a)
list(TRANSFORM vyr_quic_archives PREPEND "${VYR_WIN_DEPS}/prefix/lib/")
set(vyr_ngtcp2_version_h "${VYR_WIN_DEPS}/prefix/include/ngtcp2/version.h")
set(vyr_quic_found TRUE)
foreach(file ${vyr_quic_archives} "${vyr_ngtcp2_version_h}")
  if(NOT EXISTS "${file}")
    set(vyr_quic_found FALSE)
  endif()
endforeach()
if(vyr_quic_found)
  file(STRINGS "${vyr_ngtcp2_version_h}" vyr_ngtcp2_version
       REGEX "^#define NGTCP2_VERSION \"[^\"]*\"")
  string(REGEX REPLACE "^#define NGTCP2_VERSION \"([^\"]*)\".*" "\\1" vyr_ngtcp2_version
         "${vyr_ngtcp2_version}")
  vyr_check_ngtcp2("${vyr_ngtcp2_version}"
                   "Debian 12's ngtcp2 source package, built by scripts/setup windows")
  add_library(PkgConfig::QUIC INTERFACE IMPORTED)
  target_include_directories(PkgConfig::QUIC SYSTEM INTERFACE "${VYR_WIN_DEPS}/prefix/include")
  target_compile_definitions(PkgConfig::QUIC INTERFACE NGTCP2_STATICLIB)
  target_link_libraries(PkgConfig::QUIC INTERFACE ${vyr_quic_archives}
                        ws2_32 advapi32 crypt32 ncrypt bcrypt)
endif()

# One CTest entry per test executable, run whole under wine: starting wine once per test
# case would cost more than the tests. scripts/test keeps one wineserver alive around the
# run, so each start is quick.
function(vyr_windows_test target label)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "${label};windows" TIMEOUT 300
                       ENVIRONMENT "VYR_NTP_SERVER=off;WINEDEBUG=-all")
endfunction()

# asio (the base layer's run time) and the UDP sockets sit on Winsock; the UDP socket asks
# the IP helper for the interfaces' addresses.
link_libraries(ws2_32 mswsock iphlpapi)
