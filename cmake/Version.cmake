# The version text and the full commit id are fixed when the build is configured.
set(MOLV_VERSION "" CACHE STRING "Version text of the build (default: git describe)")
set(MOLV_COMMIT "" CACHE STRING "Full commit id of the build (default: git rev-parse HEAD)")

set(_version "${MOLV_VERSION}")
set(_commit "${MOLV_COMMIT}")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  if(_version STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --always
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _version
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(_commit STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --verify HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _commit
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_version STREQUAL "")
  set(_version unknown)
endif()
if(_commit STREQUAL "")
  set(_commit unknown)
endif()
set(MOLV_BUILD_VERSION "${_version}")
set(MOLV_BUILD_COMMIT "${_commit}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
