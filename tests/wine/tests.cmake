# The end-to-end cases once more against the Windows program, under Wine: the
# x86_64 twin is cross-built (or TQ_WINE_BINARY names one), a throw-away Wine
# prefix trusting a fresh test CA is prepared once, then every CLI and network
# case runs through run_wine.py, which skips, with its reason, what cannot
# behave under Wine as it does natively. Wine runs share the prefix and must
# not overlap, hence the resource lock.

set(TQ_WINE_BINARY "" CACHE FILEPATH
    "A built x86_64 tq-submit.exe to test under Wine; empty: the tests build one")
set(_wine_runner ${CMAKE_CURRENT_LIST_DIR}/run_wine.py)
set(_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(_wine_certs ${CMAKE_BINARY_DIR}/wine-certs)

if(TQ_WINE_BINARY)
  set(_wine_exe ${TQ_WINE_BINARY})
  set(_wine_fixtures wine_prefix)
else()
  set(_wine_build ${CMAKE_BINARY_DIR}/wine-win64)
  set(_wine_exe ${_wine_build}/tq-submit.exe)
  add_test(NAME wine.build
           COMMAND ${Python3_EXECUTABLE} ${_wine_runner} build --source ${CMAKE_SOURCE_DIR}
                   --build-dir ${_wine_build} --cmake ${CMAKE_COMMAND}
                   --generator "${CMAKE_GENERATOR}" -D "TQ_COLLECTION_URL=${TQ_COLLECTION_URL}")
  set_tests_properties(wine.build PROPERTIES FIXTURES_SETUP wine_exe TIMEOUT 900)
  set(_wine_fixtures wine_prefix wine_exe)
endif()

add_test(NAME wine.prefix
         COMMAND ${Python3_EXECUTABLE} ${_wine_runner} prepare --prefix ${_wine_prefix}
                 --certs ${_wine_certs})
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine_prefix RESOURCE_LOCK wine
                                            TIMEOUT 900 SKIP_RETURN_CODE 77)
add_test(NAME wine.prefix.cleanup
         COMMAND ${Python3_EXECUTABLE} ${_wine_runner} cleanup --prefix ${_wine_prefix})
set_tests_properties(wine.prefix.cleanup PROPERTIES FIXTURES_CLEANUP wine_prefix
                                                    RESOURCE_LOCK wine)

# register_wine_cases(KIND LIST_SCRIPT [runner options])
function(register_wine_cases kind list_script)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${list_script} --list
                  OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case IN LISTS cases)
    add_test(NAME wine.${kind}.${case}
             COMMAND ${Python3_EXECUTABLE} ${_wine_runner} ${kind} --prefix ${_wine_prefix}
                     --binary ${_wine_exe} ${ARGN} ${case})
    set_tests_properties(wine.${kind}.${case} PROPERTIES
                         FIXTURES_REQUIRED "${_wine_fixtures}" RESOURCE_LOCK wine
                         SKIP_RETURN_CODE 77 TIMEOUT 150)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_script})
endfunction()

register_wine_cases(cli ${CMAKE_SOURCE_DIR}/tests/cli/run_cli.py)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/net/run_case.py)
  register_wine_cases(net ${CMAKE_SOURCE_DIR}/tests/net/run_case.py --certs ${_wine_certs})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wine_runner})
