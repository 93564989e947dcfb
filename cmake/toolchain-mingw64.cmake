# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix threads, so std::thread works).
#
# Libraries come only from the static prefix that scripts/windows-deps builds: MOLV_WINDOWS_DEPS in
# the environment names it, else the first configure runs that script. The prefix's sysinclude/
# holds a link to the header-only Boost; the rest of /usr/include stays out of reach, so a Linux
# header can never stand in for a Windows one. Tests run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MOLV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MOLV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MOLV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MOLV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MOLV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MOLV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{MOLV_WINDOWS_DEPS})
  set(MOLV_WINDOWS_DEPS "$ENV{MOLV_WINDOWS_DEPS}")
elseif(NOT MOLV_WINDOWS_DEPS)
  # The first configure builds the prefix, or finds the one this machine already has.
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps"
    OUTPUT_VARIABLE MOLV_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE molv_deps_result)
  if(NOT molv_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed")
  endif()
endif()
set(MOLV_WINDOWS_DEPS "${MOLV_WINDOWS_DEPS}" CACHE PATH "Static Windows libraries (scripts/windows-deps)"
  FORCE)
# try_compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOLV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MOLV_MINGW_TRIPLE})
if(MOLV_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MOLV_WINDOWS_DEPS}")
  if(EXISTS "${MOLV_WINDOWS_DEPS}/sysinclude")
    include_directories(SYSTEM "${MOLV_WINDOWS_DEPS}/sysinclude")
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config must see the prefix's .pc files and never the host's.
if(MOLV_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${MOLV_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Every executable is self-contained: no libstdc++, libgcc or winpthread DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Unit tests and test discovery run the executables under Wine.
find_program(MOLV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MOLV_WINE)
  find_program(MOLV_WINE NAMES wine64 wine)
endif()
if(MOLV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MOLV_WINE}")
endif()
