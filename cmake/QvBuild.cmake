# Shared build rules: warnings, sanitizers, and the helpers every folder uses to declare its
# library, its test executable, its fuzz targets and its benchmarks.

include(GoogleTest)

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QV_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QV_CCACHE}")
endif()

add_compile_options(-Wall -Wextra)
# g++ 12's optimiser reports library string and vector copies that cannot overlap or overrun as doing
# so (-Wrestrict, -Warray-bounds, -Wstringop-overread, -Wfree-nonheap-object false positives fixed in
# later releases); the clang build and the sanitizers keep checking these.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overread;-Wno-free-nonheap-object>")
endif()
if(QV_WERROR)
  add_compile_options(-Werror)
endif()

set(QV_IS_CLANG FALSE)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QV_IS_CLANG TRUE)
endif()

# Fuzz targets link with libFuzzer only in the clang AddressSanitizer build; elsewhere they link with a
# small driver that replays the seed corpus, so every build still compiles and exercises them.
set(QV_LIBFUZZER FALSE)
if(QV_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(QV_IS_CLANG)
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(QV_LIBFUZZER TRUE)
  endif()
elseif(QV_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QV_SANITIZER STREQUAL "none")
  message(FATAL_ERROR "QV_SANITIZER must be none, address or thread")
endif()

include_directories(
  "${PROJECT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/Include"
  "${PROJECT_BINARY_DIR}/generated")

# The target name of the current folder: its path with the leading Source/ dropped, lower case,
# slashes as underscores (Platform/Dispatch -> platform_dispatch, Source/Core -> core).
function(qv_folder_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^(Source|Include)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(TOLOWER "${rel}" rel)
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# Adds every subfolder that has a CMakeLists.txt, in name order.
function(qv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qv_library([NAME n] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One library for the current folder. Without SOURCES, every .cpp under the folder is compiled; a
# folder without sources becomes an interface library.
function(qv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_NAME)
    qv_folder_name(A_NAME)
  endif()
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
  set(QV_LIBRARY "${A_NAME}" PARENT_SCOPE)
endfunction()

# Registers the tests of `exe` that match the gtest `filter`, listed in `list`, and appends to the
# variable `script_var` the lines that give each of them `labels`.
function(qv_discover_labelled exe filter list labels script_var)
  gtest_discover_tests(${exe} TEST_FILTER "${filter}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${list} PROPERTIES TIMEOUT 300)
  set(script "${${script_var}}")
  # A test whose name says "MachineWide" disturbs every process of the machine (it keeps the kernel's
  # mount lock moving, say), which would fail other tests' cached look-ups: it runs alone.
  string(APPEND script "foreach(t IN LISTS ${list})\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
                       "  if(t MATCHES \"MachineWide\")\n    set_tests_properties(\"\${t}\" PROPERTIES RUN_SERIAL TRUE)\n  endif()\n"
                       "endforeach()\n")
  set(${script_var} "${script}" PARENT_SCOPE)
endfunction()

# Keeps, of the test sources in the list `var`, those the ThreadSanitizer build runs: files with a
# "Concurrency" suite and files that define no test at all (fixtures and helpers the suites share).
# Compiling the other test files only to skip their tests would be most of that build's time. The
# choice rests on the files' text, so an edit of any of them configures the build anew.
function(qv_concurrency_sources var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${${var}})
  set(kept "")
  foreach(source IN LISTS ${var})
    file(READ "${source}" text)
    string(FIND "${text}" "Concurrency" concurrent)
    string(REGEX MATCH "(^|\n)[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(" defines_tests "${text}")
    if(NOT concurrent EQUAL -1 OR NOT defines_tests)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set(${var} "${kept}" PARENT_SCOPE)
endfunction()

# qv_tests([LIBRARY lib] [LABEL group] [DEPS ...] [CONCURRENCY])
# The one test executable of a library: every .cpp under Tests/<this folder's path>. Tests whose
# suite name contains "Concurrency" also carry the label "concurrency"; pass CONCURRENCY when the
# executable has such suites, so the ThreadSanitizer build knows to build it.
function(qv_tests)
  cmake_parse_arguments(A "CONCURRENCY" "LIBRARY;LABEL" "DEPS" ${ARGN})
  if(NOT A_LIBRARY)
    qv_folder_name(A_LIBRARY)
  endif()
  if(QV_SANITIZER STREQUAL "thread" AND NOT A_CONCURRENCY)
    return()
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/Tests/${rel}/*.cpp")
  if(QV_SANITIZER STREQUAL "thread")
    qv_concurrency_sources(sources)
  endif()
  if(NOT sources)
    return()
  endif()
  if(NOT A_LABEL)
    string(REGEX MATCH "^[^_]+" A_LABEL "${A_LIBRARY}")
  endif()
  set(exe ${A_LIBRARY}_tests)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${A_LIBRARY} ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${exe} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # GoogleTest's assertion macros expand to if/else, which g++ reports as a dangling else under a plain if.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${exe} PRIVATE -Wno-dangling-else)
  endif()
  set(labels ${A_LABEL})
  if(NOT A_LIBRARY STREQUAL A_LABEL)
    list(APPEND labels ${A_LIBRARY})
  endif()
  # gtest_discover_tests flattens list-valued PROPERTIES, so the labels are set by a script of our own
  # that ctest includes after the discovered tests, over the test names the discovery lists.
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  set(script "")
  if(NOT QV_SANITIZER STREQUAL "thread")
    qv_discover_labelled(${exe} "-*Concurrency*" ${exe}_plain "${labels}" script)
  endif()
  if(A_CONCURRENCY)
    qv_discover_labelled(${exe} "*Concurrency*" ${exe}_concurrent "${labels};concurrency" script)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${exe})
  endif()
  file(WRITE "${label_script}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

# qv_fuzzer(NAME n SOURCES ... [DEPS ...] [SECONDS s])
# A fuzz target defining LLVMFuzzerTestOneInput, with its seed corpus in the folder's corpus/.
# With libFuzzer it is registered as the test fuzz.<n> (label "fuzz"), a bounded run that starts from
# the seeds and then fuzzes for s seconds, or for QV_FUZZ_TARGET_SECONDS from the environment when that
# is shorter (scripts/test sets it to bound the whole phase); without libFuzzer, as the test
# fuzz_replay.<n> that runs every seed once.
function(qv_fuzzer)
  cmake_parse_arguments(A "" "NAME;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(QV_SANITIZER STREQUAL "thread")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  set(exe fuzz_${A_NAME})
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  if(QV_LIBFUZZER)
    add_executable(${exe} ${A_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${exe} PRIVATE ${A_DEPS})
    # New inputs go to a scratch folder in the build tree, never into the committed seeds.
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}-work")
    add_test(NAME fuzz.${A_NAME}
      COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && t=$3 && if [ \"\${QV_FUZZ_TARGET_SECONDS:-$t}\" -lt $t ]; then t=$QV_FUZZ_TARGET_SECONDS; fi && exec \"$0\" \"$1\" \"$2\" -max_total_time=$t -timeout=25 -rss_limit_mb=2560 -print_final_stats=1"
              $<TARGET_FILE:${exe}> "${work}" "${corpus}" ${A_SECONDS})
    set_tests_properties(fuzz.${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_executable(${exe} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp")
    target_link_libraries(${exe} PRIVATE ${A_DEPS})
    add_test(NAME fuzz_replay.${A_NAME} COMMAND ${exe} "${corpus}")
    set_tests_properties(fuzz_replay.${A_NAME} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
  endif()
endfunction()

# qv_refusal_tests(PREFIX p FIXTURES dir LABELS ... CASE_COMMAND fn): one test p<case> for each line
# "<case> <text>" of the folder's broken.txt, passing when the checker refuses the case and reports the
# text. `fn` is a function(<case> <out var>) that sets the checker's command line for the case.
function(qv_refusal_tests)
  cmake_parse_arguments(A "" "PREFIX;FIXTURES;CASE_COMMAND" "LABELS" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${A_FIXTURES}/broken.txt")
  file(STRINGS "${A_FIXTURES}/broken.txt" lines REGEX "^[a-z_]+ ")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[a-z_]+" case "${line}")
    string(REGEX REPLACE "^[a-z_]+ +" "" expected "${line}")
    cmake_language(CALL ${A_CASE_COMMAND} "${case}" command)
    add_test(NAME ${A_PREFIX}${case}
      COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/Tests/Fixtures/expect_failure.py" "${expected}"
              ${command})
    set_tests_properties(${A_PREFIX}${case} PROPERTIES LABELS "${A_LABELS}")
  endforeach()
endfunction()

# qv_benchmark(NAME n SOURCES ... [DEPS ...]): a Google Benchmark program, built but only run by
# scripts/bench.
function(qv_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_BENCH OR QV_SANITIZER STREQUAL "thread")
    return()
  endif()
  add_executable(bench_${A_NAME} ${A_SOURCES})
  target_link_libraries(bench_${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark_main Threads::Threads)
endfunction()

# qv_sign_program(target): signs the program after each link with the committed test identity
# (Tests/Fixtures/CodeSigning, OU "Q7V2M9K4R8") and the hardened-runtime flag, as `<file>.qvsig`.
function(qv_sign_program target)
  set(identity "${PROJECT_SOURCE_DIR}/Tests/Fixtures/CodeSigning")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND qvsign --key "${identity}/maker.key" --chain "${identity}/maker-chain.pem" --runtime
            "$<TARGET_FILE:${target}>"
    VERBATIM)
  add_dependencies(${target} qvsign)
endfunction()
