# Every outside library and tool the build uses is found here, once, so that packages only name
# the imported targets.

find_package(PkgConfig REQUIRED)
find_package(Git QUIET)

find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(Threads REQUIRED)

if(WIN32 OR MOLV_STATIC)
  # FindCURL knows nothing of a static libcurl's own dependencies.
  set_property(TARGET CURL::libcurl APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
endif()
if(MOLV_STATIC)
  # The archive itself must come before zlib on the link line, so it becomes a target of its own.
  add_library(molv_png_archive STATIC IMPORTED)
  set_target_properties(molv_png_archive PROPERTIES
    IMPORTED_LOCATION "${pkgcfg_lib_PNG_png16}" INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  set_property(TARGET PkgConfig::PNG PROPERTY INTERFACE_LINK_LIBRARIES molv_png_archive)
endif()

if(MOLV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MOLV_BENCH)
  find_package(benchmark REQUIRED)
endif()
