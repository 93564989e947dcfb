# Project-wide compile settings and the helpers every package uses.

set(MOLV_WARNINGS -Wall -Wextra -Werror -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 warns falsely about std::string copies at -O2 and above (GCC bug 105651).
  list(APPEND MOLV_WARNINGS -Wno-restrict)
endif()

if(NOT WIN32)
  # GNU ld takes about ten processor-seconds for each instrumented test program, and the build
  # links dozens; LLVM's lld (Debian's lld) links the same in two.
  add_link_options(-fuse-ld=lld)
endif()

if(MOLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent programs: as PIEs, the instrumented programs carry close to a million
  # relocations that every start applies, some 0.3 s for each of the thousands of test processes.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()
if(MOLV_TSAN)
  if(MOLV_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # These stay PIEs: ThreadSanitizer adds no relocated data, so a start applies a few thousand
  # relocations and its cost is the runtime's own set-up, which -no-pie does not change.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Boost.Asio's
    # headers use; nothing here can change that, so this build alone turns the warning off.
    list(APPEND MOLV_WARNINGS -Wno-tsan)
  endif()
endif()
if(MOLV_FUZZ)
  # Every library is instrumented for coverage; only the fuzz executables link the fuzzer main.
  # With MOLV_SANITIZE (the asan preset) the same libraries also serve the tests.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT MOLV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

if(WIN32)
  set(MOLV_PLATFORM_SUFFIX windows)
else()
  set(MOLV_PLATFORM_SUFFIX posix)
endif()

# molv_library(NAME SOURCES a.cpp b_PLATFORM.cpp ... DEPS ... PRIVATE_DEPS ...)
# A source named *_PLATFORM.cpp stands for its *_posix.cpp or *_windows.cpp form on this target.
# DEPS are what the package's public headers include, and so pass on to its users; PRIVATE_DEPS
# are what only its sources use (still linked into the final programs, never visible to users).
function(molv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources)
  foreach(src IN LISTS ARG_SOURCES)
    string(REPLACE "_PLATFORM" "_${MOLV_PLATFORM_SUFFIX}" src "${src}")
    list(APPEND sources "${src}")
  endforeach()
  add_library(molv_${name} STATIC ${sources})
  target_include_directories(molv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(molv_${name} PRIVATE ${MOLV_WARNINGS})
  target_link_libraries(molv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY MOLV_PACKAGE_TARGETS molv_${name})
endfunction()

# The tests that the tsan preset runs (labels "unit-threads" and "e2e-threads"): the unit tests of
# the packages that start or share threads (contexts, signal handling, the file hasher's read-ahead,
# the HTTP client and its test server, the sign-in server, the xz block decoder, the download and
# bundle pipelines of provisioning, the entry's dispatch with its interrupt watcher, the LAN client of local
# development against its test server, the support stream with its pump, writer and closer, the
# card writer's cancel-file watcher and its re-hash beside the receipt check, the install monitor's
# watch with an installer answering on a thread of its own) and the black-box tests of the SSH
# transport, whose request is written on its own thread while a context may kill ssh, and of logs
# and proxy. The sign-in's black-box file is not among them: ThreadSanitizer holds
# back a signal until the thread it reached passes one of its interceptors, and a Ctrl+C case that
# waited 120 s for its SIGINT there says nothing of molv (its sign-in server and the waits on it
# run under ThreadSanitizer in the operator unit tests). The target
# molv_threads builds what they run. The preset leaves out the cases that build full-size card and
# disk images: their pipelines are the ones the small cases drive, and the sanitizer build runs
# them in full.
set(MOLV_THREAD_PACKAGES core platform crypto net operator provisionmedia_threads provision
  provisionapp localdev remoteclient media monitor cmd)
set(MOLV_THREAD_E2E "^e2e[.]test_(dev_ssh|dev_sync_lan|support)")
add_custom_target(molv_threads)

# molv_test(NAME SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...] DEPS ... [COST n]
# [SHARDS n]): one GoogleTest executable per package, registered with CTest as one entry
# (unit.NAME) that runs all its cases in one process, or as n entries (unit.NAME.1 ...) that each
# run every nth case (GoogleTest's own sharding). A process for each case cost a sanitized start
# and the package's fixtures again for every one of about a thousand cases, and under Wine a
# Windows process start each; GoogleTest still names every failed case, and --gtest_filter picks
# cases when the program is run by hand. POSIX_SOURCES test what only the POSIX side does (modes,
# signals, fifos) and are left out of the Windows build, WINDOWS_SOURCES the reverse. COST n makes
# CTest start the package's entries before those with a lower one (tests/CMakeLists.txt gives the
# black-box files theirs): for the packages whose full-size cases take minutes, so that none of
# them is left for the end of a run, when the other jobs have nothing left to do.
function(molv_test name)
  if(NOT MOLV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COST;SHARDS" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(APPEND sources ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND sources ${ARG_POSIX_SOURCES})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_compile_options(${name}_test PRIVATE ${MOLV_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} molv_testing GTest::gtest GTest::gmock
    GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY MOLV_PACKAGE_TARGETS ${name}_test)
  # One label each; CTest matches labels as regular expressions, so -L unit still selects these.
  set(label unit)
  if(name IN_LIST MOLV_THREAD_PACKAGES)
    set(label unit-threads)
    add_dependencies(molv_threads ${name}_test)
  endif()
  set(shards 1)
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  foreach(shard RANGE 1 ${shards})
    set(entry unit.${name})
    set(environment "")
    if(shards GREATER 1)
      set(entry unit.${name}.${shard})
      math(EXPR index "${shard} - 1")
      set(environment "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endif()
    add_test(NAME ${entry} COMMAND ${name}_test --gtest_brief=1
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The time-out only guards against a hung program: the full-size cases take minutes each on a
    # processor without SHA extensions.
    set_tests_properties(${entry} PROPERTIES LABELS ${label} TIMEOUT 3000
      ENVIRONMENT "${environment}")
    if(ARG_COST)
      # A package with full-size cases hashes on two threads at once: CTest counts it as two of its
      # jobs (see tests/CMakeLists.txt).
      set_tests_properties(${entry} PROPERTIES COST ${ARG_COST} PROCESSORS 2)
    endif()
  endforeach()
endfunction()

# molv_fuzz(NAME SOURCE file DEPS ... CORPUS dir): a libFuzzer target and a CTest entry that runs it
# on its seed corpus, then searches for MOLV_FUZZ_SECONDS (the variable in the test's environment
# overrides it: scripts/soak searches far longer).
# The target molv_fuzz_targets builds them all and nothing else, for the fuzz preset.
set(MOLV_FUZZ_SECONDS 5 CACHE STRING "How long each fuzz target searches under CTest")
if(MOLV_FUZZ)
  add_custom_target(molv_fuzz_targets)
endif()
function(molv_fuzz name)
  if(NOT MOLV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_compile_options(fuzz_${name} PRIVATE ${MOLV_WARNINGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  add_dependencies(molv_fuzz_targets fuzz_${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      ${PROJECT_SOURCE_DIR}/scripts/run-fuzz $<TARGET_FILE:fuzz_${name}> ${ARG_CORPUS} ${work}
      ${MOLV_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 3000)
endfunction()

# molv_write_build_graph(FILE [extra targets...]): writes every package library's and test's
# sources and link dependencies for scripts/check-includes, which compares them with the includes
# and with cmake/package-deps.txt. Lines: "target T", "dir D", "source S", "link L", "public P".
function(molv_write_build_graph file)
  get_property(targets GLOBAL PROPERTY MOLV_PACKAGE_TARGETS)
  list(APPEND targets ${ARGN})
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    if(NOT interface)
      set(interface "")
    endif()
    string(APPEND text "target ${target}\ndir ${dir}\n")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE)
      string(APPEND text "source ${source}\n")
    endforeach()
    foreach(link IN LISTS links)
      string(APPEND text "link ${link}\n")
    endforeach()
    foreach(link IN LISTS interface)
      # A private dependency of a static library shows here only as $<LINK_ONLY:...>.
      if(NOT link MATCHES "^\\$<LINK_ONLY:")
        string(APPEND text "public ${link}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${file}.tmp" "${text}")
  # Rewritten only when it changes, so an unchanged tree does not touch the file.
  file(COPY_FILE "${file}.tmp" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.tmp")
endfunction()
