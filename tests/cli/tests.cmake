# One CTest test per end-to-end case of the console dialogue and checksum.
find_program(TQ_FAKETIME faketime REQUIRED)
set(_cli_runner ${CMAKE_CURRENT_LIST_DIR}/run_cli.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${_cli_runner} --list
                OUTPUT_VARIABLE _cli_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _cli_cases "${_cli_cases}")
set(_cli_flags)
if(TQ_SANITIZE)
  list(APPEND _cli_flags --sanitized)
endif()
foreach(_case IN LISTS _cli_cases)
  add_test(NAME cli.${_case}
           COMMAND ${Python3_EXECUTABLE} ${_cli_runner} --binary ${TQ_TEST_BINARY} ${_cli_flags} ${_case})
  set_tests_properties(cli.${_case} PROPERTIES TIMEOUT 90)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_cli_runner})
