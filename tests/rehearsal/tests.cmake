# The README's rehearsal under a real systemd (run_rehearsal.py): every role
# from its package in a Debian 12 container booted by systemd-nspawn, the
# README's marked steps run as written. Needs root, systemd-nspawn and
# debootstrap (it skips without them); the root file system comes from
# build-root.sh's cache, which scripts/test.sh fills in the background.
if(TQ_SANITIZE)
  return()  # the packages are built the same way whatever this build is
endif()

add_test(NAME rehearsal.systemd
         COMMAND ${TQ_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/run_rehearsal.py
                 --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/rehearsal
                 --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND})
# The first run builds the root file system when scripts/test.sh has not.
set_tests_properties(rehearsal.systemd PROPERTIES
  TIMEOUT 3600 PROCESSORS 2 SKIP_RETURN_CODE 77 LABELS rehearsal RESOURCE_LOCK tq_rehearsal)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/run_rehearsal.py)
