# The fuzz build: libFuzzer targets over every parser of outside input, each
# beside the tests of its library (<library>/fuzz/). libFuzzer is clang's, so
# QUORIN_FUZZ needs clang for C and C++. Two ways to have them:
#
# With QUORIN_SANITIZE, one tree holds everything: the tests, the benchmarks
# and the fuzz programs, each library compiled once for all of them. This is
# the tree scripts/test.sh builds:
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build/test -G Ninja \
#     -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_FUZZ=ON
# The libraries and the fuzz programs carry libFuzzer's coverage feedback; the
# tests' and benchmarks' own sources do not, and only the fuzz programs link
# libFuzzer's main (the tests link the sanitizers' runtime, whose empty
# coverage callbacks the instrumented libraries then call).
#
# Alone, a tree of the fuzz programs and only what they link, the quickest
# way to one target (scripts/fuzz.sh makes build/fuzz so):
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DQUORIN_FUZZ=ON
#   cmake --build build/fuzz --target quorin-fuzz
# Everything there is compiled with coverage feedback, AddressSanitizer and
# UndefinedBehaviorSanitizer; tests and benchmarks are left out of its
# default build (QUORIN_FUZZ_ONLY tells the folders so).
option(QUORIN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QUORIN_FUZZ_SECONDS 20 CACHE STRING
    "How long each fuzz.<name> test fuzzes after replaying its corpus")
set(QUORIN_FUZZ_ONLY OFF)

if(QUORIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORIN_FUZZ needs clang for both C and C++ (e.g. CC=clang-16 CXX=clang++-16)")
  endif()
  if(QUORIN_SANITIZE)
    # The sanitizers and line tables come with QUORIN_SANITIZE.
    add_compile_options(-fsanitize=fuzzer-no-link)
    # A clang precompiled header names the folder it was made in and cannot
    # be read once that folder is gone: taken from the compiler cache into a
    # clone at another path, it would fail every file of its target that the
    # cache misses. Without one, every file hits at any path.
    if(NOT DEFINED QUORIN_PCH)
      set(QUORIN_PCH OFF CACHE BOOL "Precompile the headers shared by a target's files")
    endif()
  else()
    set(QUORIN_FUZZ_ONLY ON)
    # Line tables are all a crash report needs (file and line of each frame),
    # and a fraction of the compile that full debug information costs.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer -gline-tables-only)
    add_link_options(-fsanitize=address,undefined)
    set(QUORIN_BENCH OFF)
  endif()
  # Builds every fuzz program and only what they need.
  add_custom_target(quorin-fuzz)
endif()

# quorin_fuzz_target(<name> SOURCES <files...> LIBS <libs...> CORPUS <dir> [DICT <file>]
#                    [RSS_LIMIT_MB <n>])
# Builds fuzz_<name> from SOURCES (which define LLVMFuzzerTestOneInput) and
# registers the ctest fuzz.<name>: replay every input of CORPUS, then fuzz for
# QUORIN_FUZZ_SECONDS. CORPUS and DICT are relative to the calling folder.
# RSS_LIMIT_MB is the memory (resident, sanitizers' own included) and the
# largest single allocation past which libFuzzer reports the input as a
# finding: 2048 unless given. Parsers of what peers send take
# QUORIN_FUZZ_PEER_RSS_MB, so that an input that makes them allocate beyond
# their bounds shows as a finding rather than passing under the default.
# Does nothing unless QUORIN_FUZZ is on. scripts/fuzz.sh runs one target.
set(QUORIN_FUZZ_PEER_RSS_MB 640)
function(quorin_fuzz_target name)
  if(NOT QUORIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;DICT;RSS_LIMIT_MB" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RSS_LIMIT_MB)
    set(F_RSS_LIMIT_MB 2048)
  endif()
  if(NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "quorin_fuzz_target(${name}): SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(dict "")
  if(F_DICT)
    get_filename_component(dict "${F_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  if(QUORIN_FUZZ_ONLY)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${F_SOURCES})
  else()
    add_executable(fuzz_${name} ${F_SOURCES})
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quorin-fuzz fuzz_${name})

  # What scripts/fuzz.sh needs to run the target, one shell assignment a line.
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzz-targets/${name}.env"
    CONTENT "binary='$<TARGET_FILE:fuzz_${name}>'\ncorpus='${corpus}'\ndict='${dict}'\nrss_limit_mb='${F_RSS_LIMIT_MB}'\n")
  add_test(NAME fuzz.${name}
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fuzz.sh" ${name} ${QUORIN_FUZZ_SECONDS})
  math(EXPR timeout "${QUORIN_FUZZ_SECONDS} + 240")
  set_tests_properties(fuzz.${name} PROPERTIES
    LABELS fuzz
    TIMEOUT ${timeout}
    ENVIRONMENT "QUORIN_FUZZ_BUILD_DIR=${PROJECT_BINARY_DIR};QUORIN_FUZZ_NO_BUILD=1")
endfunction()

# quorin_fuzz_seeds(<name> SOURCES <files...> LIBS <libs...>)
# A program that writes a library's seed inputs with the project's own
# writers: `seeds_<name> <corpus folder>` fills one sub-folder per target.
# Run by hand when a format changes; its output is what is committed.
function(quorin_fuzz_seeds name)
  if(NOT QUORIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(seeds_${name} EXCLUDE_FROM_ALL ${S_SOURCES})
  target_link_libraries(seeds_${name} PRIVATE ${S_LIBS})
endfunction()
