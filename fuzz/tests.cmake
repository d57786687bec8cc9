# The fuzz targets in the suite: fuzz.build builds them with Clang in
# <build>/fuzz (GCC has no libFuzzer), then fuzz.<target> runs each for
# TQ_FUZZ_SECONDS from its seeds. They carry ASan and UBSan themselves, so
# one build directory registering them is enough.

find_program(TQ_FUZZ_CXX NAMES clang++-16 REQUIRED
             DOC "Clang with libFuzzer that builds the fuzz targets")
set(TQ_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the suite")

set(tq_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(tq_fuzz_build ${CMAKE_BINARY_DIR}/fuzz)

add_test(NAME fuzz.build COMMAND bash ${tq_fuzz_dir}/run.sh --build ${tq_fuzz_build})
set_tests_properties(fuzz.build PROPERTIES
  FIXTURES_SETUP tq_fuzz_build
  ENVIRONMENT TQ_FUZZ_CXX=${TQ_FUZZ_CXX}
  PROCESSORS 2
  TIMEOUT 1800)

file(GLOB tq_fuzz_sources CONFIGURE_DEPENDS ${tq_fuzz_dir}/*_fuzz.cc)
foreach(source IN LISTS tq_fuzz_sources)
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" target ${target})
  add_test(NAME fuzz.${target}
           COMMAND bash ${tq_fuzz_dir}/run.sh --run ${tq_fuzz_build} ${TQ_FUZZ_SECONDS} ${target})
  # Time to load the seeds and report a finding comes on top of the run.
  math(EXPR timeout "${TQ_FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz.${target} PROPERTIES
    FIXTURES_REQUIRED tq_fuzz_build
    PROCESSORS 1
    # One fuzzer at a time, so the end-to-end cases' timers keep a core.
    RESOURCE_LOCK tq_fuzz
    TIMEOUT ${timeout})
endforeach()
