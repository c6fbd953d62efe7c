# Cross-builds the Windows tree with Debian's mingw-w64 (the posix-threads flavour, which
# gives std::thread and std::mutex) and runs what it builds under wine.
#
# VYR_WIN_DEPS names the folder `scripts/setup windows` fills: include/ holds only the
# header-only libraries, prefix/ the cross-built GoogleTest (and libsodium when built).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(VYR_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps" CACHE PATH
    "Where scripts/setup windows put the cross-built libraries")
get_filename_component(VYR_WIN_DEPS "${VYR_WIN_DEPS}" ABSOLUTE)

# Only the mingw sysroot and our own prefix are searched: nothing from the host's
# /usr/include or /usr/lib may leak into a Windows binary.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${VYR_WIN_DEPS}/prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: the mingw run-time DLLs are not on wine's or a user's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and discovery run the executables through wine's 64-bit loader.
find_program(VYR_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VYR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VYR_WINE64}")
endif()
