# Cross build for 64-bit Windows with mingw-w64 (posix thread model, which
# std::thread needs). QX_WIN_DEPS names the prefix that scripts/build-windows
# fills with static OpenSSL, libcurl, RE2 and the header-only libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW}-windres)

# try_compile runs re-read this file: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_WIN_DEPS QX_WIN_QUIC_DEPS)
if(NOT QX_WIN_DEPS)
  message(FATAL_ERROR "QX_WIN_DEPS must name the Windows dependency prefix (scripts/build-windows sets it)")
endif()

# QX_WIN_QUIC_DEPS: the QUIC prefix of scripts/deps/win-quic.sh.
set(CMAKE_FIND_ROOT_PATH ${QX_WIN_DEPS} ${QX_WIN_QUIC_DEPS} /usr/${QX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${QX_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR ${QX_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Static executables: Wine and Windows then need no DLL of ours. Windows 10 API
# level for the IP helper and socket calls.
set(CMAKE_C_FLAGS_INIT "-DCURL_STATICLIB -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DCURL_STATICLIB -D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The Windows system libraries that the static libraries need are appended to
# every link line by the top-level CMakeLists.txt (the platform files reset
# CMAKE_CXX_STANDARD_LIBRARIES after a toolchain file runs).
