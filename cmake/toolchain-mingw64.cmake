# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads, so that
# std::thread and std::mutex work) against the static libraries that
# scripts/win64-prefix builds:
#   cmake -B build/win64 -G Ninja --toolchain cmake/toolchain-mingw64.cmake \
#     -DFERROVANE_WIN64_PREFIX="$(scripts/win64-prefix)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT FERROVANE_WIN64_PREFIX)
  if(NOT "$ENV{FERROVANE_WIN64_PREFIX}" STREQUAL "")
    set(FERROVANE_WIN64_PREFIX "$ENV{FERROVANE_WIN64_PREFIX}")
  elseif(NOT "$ENV{FERROVANE_WIN64_CACHE}" STREQUAL "")
    set(FERROVANE_WIN64_PREFIX "$ENV{FERROVANE_WIN64_CACHE}/win64")
  else()
    set(FERROVANE_WIN64_PREFIX /var/cache/ferrovane/win64)
  endif()
  set(FERROVANE_WIN64_PREFIX "${FERROVANE_WIN64_PREFIX}" CACHE PATH
      "Static Windows libraries from scripts/win64-prefix")
endif()
if(NOT EXISTS "${FERROVANE_WIN64_PREFIX}/share/ferrovane-win64/complete")
  message(FATAL_ERROR "No Windows library prefix at ${FERROVANE_WIN64_PREFIX}: run scripts/win64-prefix")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROVANE_WIN64_PREFIX)

# Libraries, headers and packages come from the prefix only, never from the Linux
# system; programs (pkg-config, perl, ...) are the build machine's. The prefix is
# usually the win64 link: its target counts as inside too.
file(REAL_PATH "${FERROVANE_WIN64_PREFIX}" _ferrovane_win64_real)
set(CMAKE_FIND_ROOT_PATH "${FERROVANE_WIN64_PREFIX}")
if(NOT _ferrovane_win64_real STREQUAL FERROVANE_WIN64_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_ferrovane_win64_real}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files and nothing of the Linux system.
set(ENV{PKG_CONFIG_LIBDIR} "${FERROVANE_WIN64_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 APIs; Boost.Asio wants the target version stated.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, so no
# MinGW DLL has to sit beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The prefix has static OpenSSL only; this also makes FindOpenSSL add ws2_32 and crypt32.
set(OPENSSL_USE_STATIC_LIBS TRUE)
