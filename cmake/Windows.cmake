# Windows-only build settings, included by the top-level CMakeLists.txt when WIN32 (the windows
# preset, cmake/toolchain-mingw64.cmake). Every library comes from the static prefix that
# scripts/windows-deps builds, and every executable links statically.

if(NOT MOLV_WINDOWS_DEPS OR NOT EXISTS "${MOLV_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "MOLV_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# GNU binutils handle this build's objects slowly (tens of thousands of sections each): ld takes one
# to two minutes per static test program and ar one for the largest library. LLVM 14's lld and
# llvm-ar do the same in seconds. This compiler's driver ignores -fuse-ld=lld (it always runs the
# GNU ld it was built with), so a specs file names lld as its linker.
find_program(MOLV_LLD NAMES ld.lld HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(MOLV_LLVM_AR NAMES llvm-ar HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(MOLV_LLVM_RANLIB NAMES llvm-ranlib HINTS /usr/lib/llvm-14/bin REQUIRED)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/lld.specs" CONTENT "*linker:\n${MOLV_LLD}\n\n" @ONLY)
add_link_options("-specs=${CMAKE_BINARY_DIR}/lld.specs")
set(CMAKE_AR "${MOLV_LLVM_AR}")
set(CMAKE_RANLIB "${MOLV_LLVM_RANLIB}")

# The static libcurl and liblzma headers otherwise declare their functions as DLL imports.
add_compile_definitions(CURL_STATICLIB LZMA_API_STATIC)

# What the static OpenSSL, libcurl and Asio need from Windows, after every library on the line.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES
  " -lws2_32 -lmswsock -lcrypt32 -lbcrypt -ladvapi32 -lgdi32 -luser32")
string(APPEND CMAKE_C_STANDARD_LIBRARIES
  " -lws2_32 -lmswsock -lcrypt32 -lbcrypt -ladvapi32 -lgdi32 -luser32")

# Static libraries need their own dependencies on the link line too (libpng's zlib).
set(PKG_CONFIG_ARGN --static)

# Boost is header-only here: its headers are the Debian ones that the prefix links to.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${MOLV_WINDOWS_DEPS}/sysinclude" CACHE PATH "Boost headers for MinGW")
