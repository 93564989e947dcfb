# The optimised Linux build links its libraries statically where Debian ships them so (OpenSSL,
# zlib, liblzma, RE2, libpng) and libcurl from the trimmed build of scripts/host-curl, as the
# Windows program is linked: a start that loads the thirty shared libraries behind Debian's libcurl
# costs more than a small command's own work. The C and C++ runtimes and fmt stay shared.

if(DEFINED ENV{MOLV_HOST_CURL})
  set(MOLV_HOST_CURL "$ENV{MOLV_HOST_CURL}")
elseif(NOT MOLV_HOST_CURL)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/host-curl"
    OUTPUT_VARIABLE MOLV_HOST_CURL OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE molv_curl_result)
  if(NOT molv_curl_result EQUAL 0)
    message(FATAL_ERROR "scripts/host-curl failed")
  endif()
endif()
set(MOLV_HOST_CURL "${MOLV_HOST_CURL}" CACHE PATH "Static libcurl (scripts/host-curl)" FORCE)
if(NOT EXISTS "${MOLV_HOST_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "MOLV_HOST_CURL must name the prefix that scripts/host-curl prints")
endif()

set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${MOLV_HOST_CURL}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${MOLV_HOST_CURL}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# Every library found by name is the archive (pkg-config's RE2 and libpng, liblzma); without
# pkg-config's --static, whose system libraries would be archives too (libm.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
