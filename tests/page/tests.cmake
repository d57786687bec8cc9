# The server's page in headless Chromium (Debian's chromium, chromium-driver
# and python3-selenium), one CTest per case (page.<case>), each against its own
# tq-collect. Expects TQ_COLLECT_BINARY and Python3_EXECUTABLE.
# Screenshots of every case land in ${CMAKE_BINARY_DIR}/page-screenshots.

set(_page_runner ${CMAKE_CURRENT_LIST_DIR}/run_page.py)
set(_page_screenshots ${CMAKE_BINARY_DIR}/page-screenshots)

# Selenium comes from Debian's python3-selenium, which only the system's
# interpreter sees; another python3 first on PATH (pyenv) would not.
set(_page_python ${Python3_EXECUTABLE})
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import selenium"
                RESULT_VARIABLE _page_no_selenium OUTPUT_QUIET ERROR_QUIET)
if(_page_no_selenium AND EXISTS /usr/bin/python3)
  set(_page_python /usr/bin/python3)
endif()

execute_process(COMMAND ${_page_python} ${_page_runner} --list
                OUTPUT_VARIABLE _page_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _page_cases "${_page_cases}")
foreach(_case IN LISTS _page_cases)
  add_test(NAME page.${_case}
           COMMAND ${_page_python} ${_page_runner} --binary ${TQ_COLLECT_BINARY}
                   --screenshots ${_page_screenshots} ${_case})
  # One browser at a time: each takes most of a core, the suite runs many tests at once.
  set_tests_properties(page.${_case} PROPERTIES LABELS page TIMEOUT 300
                                                RESOURCE_LOCK tq_page_browser)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_runner})
