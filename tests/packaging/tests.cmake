# What is shipped: the Debian packages, built by CPack from a fresh Release
# configure in a directory of their own (this build stays as it is), and the
# Windows zip made from build-win32/tq-submit.exe (scripts/build-windows.sh).
# The sanitized build registers none of it: the packages are built the same
# way whatever this build is.
if(TQ_SANITIZE)
  return()
endif()

set(_packaging_runner ${CMAKE_CURRENT_LIST_DIR}/run_packaging.py)
set(_packaging_work ${CMAKE_BINARY_DIR}/packaging-test)
if(NOT TQ_FAKETIME)
  find_program(TQ_FAKETIME faketime REQUIRED)
endif()
set(_packaging_args --source ${CMAKE_SOURCE_DIR} --work ${_packaging_work})

add_test(NAME packaging.deb.build
         COMMAND ${Python3_EXECUTABLE} ${_packaging_runner} build ${_packaging_args}
                 --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND}
                 --generator ${CMAKE_GENERATOR} --jobs 2)
set_tests_properties(packaging.deb.build PROPERTIES
  FIXTURES_SETUP tq_debs TIMEOUT 2400 PROCESSORS 2 LABELS packaging)

foreach(_check IN ITEMS lintian contents install fields programs man)
  add_test(NAME packaging.deb.${_check}
           COMMAND ${Python3_EXECUTABLE} ${_packaging_runner} ${_check} ${_packaging_args}
                   --faketime ${TQ_FAKETIME})
  set_tests_properties(packaging.deb.${_check} PROPERTIES
    FIXTURES_REQUIRED tq_debs TIMEOUT 300 LABELS packaging)
endforeach()

add_test(NAME packaging.windows.zip
         COMMAND ${Python3_EXECUTABLE} ${_packaging_runner} windows
                 --source ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/packaging-windows
                 --exe ${CMAKE_SOURCE_DIR}/build-win32/tq-submit.exe)
set_tests_properties(packaging.windows.zip PROPERTIES TIMEOUT 120 LABELS packaging)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_packaging_runner})

# A release made twice from the same commit, by scripts/release.sh in two
# clones, must come out the same byte for byte.
add_test(NAME packaging.release.reproducible
         COMMAND ${Python3_EXECUTABLE} ${_packaging_runner} release
                 --source ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/packaging-release)
set_tests_properties(packaging.release.reproducible PROPERTIES
  TIMEOUT 3600 PROCESSORS 2 LABELS packaging)
