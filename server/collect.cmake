# The server itself: its units, the program and their tests.

add_library(tq-collect-core STATIC
  arguments.cc
  timestamp.cc
  request_body.cc
  receipt.cc
  store.cc
  database_lock.cc
  store_ranges.cc
  checksum_index.cc
  tiles.cc
  tiles_format.cc
  mirror.cc
  mirror_command.cc
  log_source_curl.cc
  sequencer.cc
  signed_record.cc
  key_access.cc
  proofs.cc
  service.cc
  metrics.cc
  metrics_service.cc
  page.cc
  commands.cc)
target_include_directories(tq-collect-core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tq-collect-core PUBLIC tq-log SQLite::SQLite3 Boost::headers
                                              Threads::Threads nlohmann_json::nlohmann_json)
# Boost.Asio's own error categories without linking Boost.System.
target_compile_definitions(tq-collect-core PUBLIC BOOST_ERROR_CODE_HEADER_ONLY
                                                  BOOST_ASIO_NO_DEPRECATED)
# The witness and the log's client for witnesses.
include(witness.cmake)

# The page's HTML, script and style sheet, built into the program.
include(page/page.cmake OPTIONAL)

add_executable(tq-collect main.cc)
target_link_libraries(tq-collect PRIVATE tq-collect-core)

if(TQ_BUILD_TESTS)
  add_executable(tq-collect-tests
    timestamp_test.cc
    request_body_test.cc
    receipt_test.cc
    store_test.cc
    checksum_index_test.cc
    key_access_test.cc
    signed_record_test.cc
    proofs_test.cc
    tiles_test.cc
    mirror_test.cc
    metrics_test.cc
    sequencer_test.cc)
  target_link_libraries(tq-collect-tests PRIVATE tq-collect-core GTest::gtest_main GTest::gmock)
  gtest_discover_tests(tq-collect-tests TEST_PREFIX "collect.unit.")
endif()
