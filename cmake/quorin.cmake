include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# Most of compiling a sanitized file is parsing headers it shares with the
# rest of its target: the test framework, the standard library, the JSON
# library. The sanitized tree parses them once a target and loads the result
# in every file (the compiler cache keeps both, see QUORIN_CCACHE_SLOPPINESS).
# The other trees build without, so a missing include still shows there.
option(QUORIN_PCH "Precompile the headers shared by a target's files" ${QUORIN_SANITIZE})
set(QUORIN_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>)

# quorin_precompile(<target> <headers...>)
function(quorin_precompile target)
  if(QUORIN_PCH)
    target_precompile_headers(${target} PRIVATE ${QUORIN_PCH_STD} ${ARGN})
  endif()
endfunction()

# A test program's or a library's files compile a few to one translation
# unit: each then pays the shared headers, the test framework's templates and
# the sanitizers' copies of the inline functions once per batch instead of
# once per file. Files therefore keep their file-local names distinct within
# their target (two helpers of one name would clash, or worse, overload each
# other). -DQUORIN_UNITY=OFF compiles every file on its own again (to find
# what a file forgot to include, or to rebuild one file alone while editing);
# the programs people run are built that way.
option(QUORIN_UNITY "Compile each test program's and library's files in batches" ${QUORIN_SANITIZE})
set(QUORIN_UNITY_BATCH 8 CACHE STRING "Files in a batch, on average")

# quorin_unity_batches(<target> <sources...>)
# CMake's own batches follow the list: a file added to a program would move
# every later file into another batch and miss the compiler cache for all of
# them. Here a batch starts at a file whose name hashes to a cut (about one in
# QUORIN_UNITY_BATCH), so the batches are fixed by the names alone and a new
# file changes only the batch it falls in (or splits it in two). A batch is
# cut at twice the average as well, so no batch grows into one long compile.
# Each batch is named after its first file: a neighbour's batch keeps its
# name, and with it its object, when one is added.
# The batch files are our own rather than CMake's: CMake's include each file
# by its absolute path, which the compiler cache hashes, so a clone in
# another folder (as every CI run is) missed the cache for every batch. Ours
# include each file by its path relative to the batch file.
# The batches are made at the end of the target's folder: a file given
# definitions of its own after the target is declared still compiles alone.
# A file whose batch includes what it uses, or whose target's precompiled
# headers do, compiles there without naming it itself, and fails the day it
# moves to another batch or is built alone (the programs people run are).
# So each such file is also compiled alone, for its syntax only, by the
# target quorin-lone-compiles (scripts/test.sh builds it after the tree):
# <target>.alone compiles them with the target's own flags, definitions and
# include paths, without its batches or its precompiled headers. -fsyntax-only
# writes no object, so the check runs again on every build of it; the
# compiler cache answers for every file unchanged since the last one. In a
# tree without batches or precompiled headers the target has nothing to do.
add_custom_target(quorin-lone-compiles)

function(quorin_unity_batches target)
  if(NOT QUORIN_UNITY AND NOT QUORIN_PCH)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY QUORIN_UNITY_SOURCES ${ARGN})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quorin_unity_batches_now [[${target}]])")
endfunction()

# quorin_lone_compiles(<target> <sources...>)
function(quorin_lone_compiles target)
  if(NOT ARGN)
    return()
  endif()
  add_library(${target}.alone OBJECT EXCLUDE_FROM_ALL ${ARGN})
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs)
    target_link_libraries(${target}.alone PRIVATE ${libs})
  endif()
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${target}.alone APPEND PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  target_compile_options(${target}.alone PRIVATE -fsyntax-only)
  add_dependencies(quorin-lone-compiles ${target}.alone)
endfunction()

function(quorin_unity_batches_now target)
  get_target_property(candidates ${target} QUORIN_UNITY_SOURCES)
  list(FILTER candidates INCLUDE REGEX "\\.cpp$")
  if(NOT QUORIN_UNITY)
    quorin_lone_compiles(${target} ${candidates})
    return()
  endif()
  math(EXPR longest "${QUORIN_UNITY_BATCH} * 2")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.batches")
  set(batches "")
  set(batch "")
  set(size 0)
  foreach(source IN LISTS candidates)
    get_filename_component(name "${source}" NAME_WE)
    # A file with definitions or options of its own compiles alone.
    get_source_file_property(definitions "${source}" COMPILE_DEFINITIONS)
    get_source_file_property(options "${source}" COMPILE_OPTIONS)
    if(definitions OR options)
      continue()
    endif()
    string(MD5 hash "${name}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR cut "0x${hash} % ${QUORIN_UNITY_BATCH}")
    if(batch STREQUAL "" OR cut EQUAL 0 OR size GREATER_EQUAL longest)
      set(batch "${name}")
      list(APPEND batches "${batch}")
      set(size 0)
    endif()
    list(APPEND members_${batch} "${source}")
    math(EXPR size "${size} + 1")
  endforeach()
  list(REMOVE_DUPLICATES batches)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(batch IN LISTS batches)
    list(LENGTH members_${batch} count)
    if(count LESS 2)
      continue()
    endif()
    # A batch's first file compiles there with nothing before it, which
    # already proves it compiles alone; precompiled headers come before it
    # too, so with them it is checked alone like the rest.
    list(SUBLIST members_${batch} 1 -1 after_first)
    list(APPEND batched ${after_first})
    set(content "/* made by quorin_unity_batches */\n")
    foreach(source IN LISTS members_${batch})
      get_filename_component(path "${source}" ABSOLUTE)
      file(RELATIVE_PATH relative "${dir}" "${path}")
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    file(GENERATE OUTPUT "${dir}/${batch}.cpp" CONTENT "${content}")
    list(REMOVE_ITEM sources ${members_${batch}})
    list(APPEND sources "${dir}/${batch}.cpp")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  # Each test file is now an included file, and g++ holds an included file
  # to a header's rule: a test class deriving from a fixture of the file's
  # anonymous namespace is no fault in a file that is its own unit.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(QUORIN_PCH)
    set(batched ${candidates})
  endif()
  quorin_lone_compiles(${target} ${batched})
endfunction()

# quorin_without_fuzz_feedback(<target>)
# In a tree that builds the fuzz programs beside the tests, the libraries
# carry coverage feedback for the fuzzer; a test program's own sources need
# none (nothing fuzzes them), and leaving it out spares their compile and run.
function(quorin_without_fuzz_feedback target)
  if(QUORIN_FUZZ)
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM options -fsanitize=fuzzer-no-link)
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()

# quorin_add_tests(NAME <exe> SOURCES <files...> LIBS <targets...>
#                  [PER_TEST <suites...>] [ENV <NAME=VALUE...>]
#                  [PRECOMPILE <headers...>] [OPTIMISED])
# One GoogleTest executable per library. Each suite becomes one ctest entry,
# `<exe>.<Suite>`, listed when ctest starts (cmake/gtest_suites.cmake); the
# suites named after PER_TEST keep one entry, and one process, per test.
# ENV adds to the environment every test of the program runs in.
# PRECOMPILE adds headers to the precompiled ones (see quorin_library_faces).
# In a tree of the fuzz programs alone the test programs are only defined
# (their folders may refer to them), neither built by default nor registered.
function(quorin_add_tests)
  cmake_parse_arguments(T "OPTIMISED" "NAME" "SOURCES;LIBS;PER_TEST;ENV;PRECOMPILE" ${ARGN})
  if(QUORIN_FUZZ_ONLY)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  quorin_without_fuzz_feedback(${T_NAME})
  # In the sanitized tree a test program's own code (fixtures, tables,
  # assertions) compiles unoptimised: at -O1 it costs about three times as
  # long to compile, and most programs run little of their own; the code
  # they test keeps the tree's level. OPTIMISED keeps the level for a program
  # that drives an engine hard from its own code (in-memory networks, whole
  # sync runs), where unoptimised copies of the shared inline functions,
  # which the linker may pick over the libraries' own, cost more running
  # than they save compiling.
  if(QUORIN_SANITIZE AND NOT T_OPTIMISED)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  quorin_precompile(${T_NAME} <gtest/gtest.h> <gmock/gmock.h> ${T_PRECOMPILE})
  quorin_unity_batches(${T_NAME} ${T_SOURCES})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"# ctest reads this with no project around it: the project's policies.
cmake_policy(VERSION 3.25)
set(QUORIN_SUITES_PROGRAM [==[$<TARGET_FILE:${T_NAME}>]==])
set(QUORIN_SUITES_PREFIX [==[${T_NAME}]==])
set(QUORIN_SUITES_TIMEOUT 1500)
set(QUORIN_SUITES_ENV [==[QUORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}]==])
set(QUORIN_SUITES_PER_TEST [==[${T_PER_TEST}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quorin_add_bench(NAME <exe> SOURCES <files...> LIBS <targets...>)
function(quorin_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # A sanitized tree builds the benchmarks only to keep them compiling; their
  # debug sections would be gigabytes nobody reads. Their own sources need no
  # sanitizer either (they are timed, never run by the tests), which spares
  # compiling them instrumented, nor optimised (no figure is taken from this
  # tree); the libraries they link stay as the tree builds them, so they
  # still link the sanitizers' runtime.
  if(QUORIN_SANITIZE)
    get_target_property(options ${B_NAME} COMPILE_OPTIONS)
    list(REMOVE_ITEM options -fsanitize=address,undefined -fno-sanitize-recover=undefined -g1
                             -fsanitize=fuzzer-no-link)
    set_property(TARGET ${B_NAME} PROPERTY COMPILE_OPTIONS ${options} -g0 -O0)
    target_link_options(${B_NAME} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# quorin_path_definitions(<file> <NAME=VALUE>...)
# A definition whose value is an absolute path of this checkout or its build
# tree (a program a test starts, a data folder), given only to the source
# that reads it. CCACHE_BASEDIR makes the paths of the command line relative
# but not those inside a definition's value: set on a whole target, one such
# definition makes every source of it miss the compiler cache in a clone at
# another path, as CI's fresh clone is.
function(quorin_path_definitions file)
  set_property(SOURCE ${file} APPEND PROPERTY COMPILE_DEFINITIONS ${ARGN})
endfunction()

# quorin_library_faces(<library> [PRECOMPILE <headers...>])
# include/<library>/ is what other libraries see (included as
# "<library>/<name>.hpp"); src/ stays private. The library's own tests and
# benchmarks link <library>-internal to reach its internal headers as well.
# PRECOMPILE adds headers to the precompiled ones: only those most of the
# target's files include. Loading a precompiled header costs every file in
# proportion to its size whether the file uses it or not; the JSON library
# adds over a second to each sanitized file that never includes it, about
# what parsing it costs the few that do.
function(quorin_library_faces lib)
  cmake_parse_arguments(L "" "" "PRECOMPILE" ${ARGN})
  target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  quorin_precompile(${lib} ${L_PRECOMPILE})
  # A library's files compile in batches too where they keep to themselves:
  # a file that names a namespace for the rest of its unit, or defines a
  # macro, would reach into the files after it, and a generated file must
  # wait for its generator, so these compile alone.
  get_target_property(sources ${lib} SOURCES)
  set(batchable "")
  foreach(source IN LISTS sources)
    get_source_file_property(generated "${source}" GENERATED)
    get_filename_component(path "${source}" ABSOLUTE)
    if(generated OR NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" reaching REGEX "^(using namespace|#define|#undef)")
    if(NOT reaching)
      list(APPEND batchable "${source}")
    endif()
  endforeach()
  quorin_unity_batches(${lib} ${batchable})
  add_library(${lib}-internal INTERFACE)
  target_include_directories(${lib}-internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${lib}-internal INTERFACE ${lib})
endfunction()

# QUORIN_TEST_CHROMIUM: the browser every browser suite drives, Chromium's
# headless shell where it is installed, else the full browser (empty when
# neither is, and the suites are left out). The full browser makes a desktop
# window with toolbar pages of its own for every context a check opens, which
# costs about as much as the page under test.
find_program(QUORIN_CHROMIUM_HEADLESS_SHELL chromium-headless-shell)
find_program(CHROMIUM_PROGRAM chromium PATHS /usr/bin NO_DEFAULT_PATH)
if(QUORIN_CHROMIUM_HEADLESS_SHELL)
  set(QUORIN_TEST_CHROMIUM "${QUORIN_CHROMIUM_HEADLESS_SHELL}")
elseif(CHROMIUM_PROGRAM)
  set(QUORIN_TEST_CHROMIUM "${CHROMIUM_PROGRAM}")
else()
  set(QUORIN_TEST_CHROMIUM "")
endif()
