# The witness (tq-collect witness, keygen --cosigner) and the client the log
# uses to reach witnesses (libcurl).

find_package(CURL REQUIRED)

target_sources(tq-collect-core PRIVATE
  key_file.cc
  witness_store.cc
  witness_service.cc
  witness_command.cc
  witness_client.cc
  log_witnessing.cc)
target_link_libraries(tq-collect-core PUBLIC CURL::libcurl)

if(TQ_BUILD_TESTS)
  add_executable(tq-witness-tests
    witness_store_test.cc
    witness_client_test.cc
    log_witnessing_test.cc)
  target_link_libraries(tq-witness-tests PRIVATE tq-collect-core GTest::gtest_main GTest::gmock)
  gtest_discover_tests(tq-witness-tests TEST_PREFIX "collect.unit.")
endif()
