# tq-collect end-to-end cases, one CTest per case (collect.<case>), each in
# its own mount+network namespace (needs root). Expects TQ_COLLECT_BINARY,
# TQ_TEST_BINARY (tq-submit) and TQ_TEST_PYTHON; the cases with nginx
# and tq-submit use the certificates of the tq_certs fixture.

set(TQ_COLLECT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TQ_COLLECT_DRIVER ${TQ_COLLECT_DIR}/run_collect.py)
set(TQ_COLLECT_CERTS ${CMAKE_BINARY_DIR}/test-certs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TQ_COLLECT_DIR}/harness.py
                                                               ${TQ_COLLECT_DIR}/tlog.py)

# The certificates normally come from the network suite's fixture.
if(NOT TEST net.make_certs)
  add_test(NAME collect.make_certs
           COMMAND sh ${TQ_COLLECT_DIR}/../peers/make_certs.sh ${TQ_COLLECT_CERTS})
  set_tests_properties(collect.make_certs PROPERTIES FIXTURES_SETUP tq_certs TIMEOUT 60)
endif()

# The program as an organiser might wrongly build it, with an http:// URL: the
# shipped redirect to HTTPS must keep its POST.
find_package(nlohmann_json 3 REQUIRED)
add_executable(tq-submit-plain-http ${PROJECT_SOURCE_DIR}/client/main.cc)
target_compile_definitions(tq-submit-plain-http PRIVATE
                           TQ_COLLECTION_URL="http://zgloszenia.tq.example/")
target_link_libraries(tq-submit-plain-http PRIVATE tq-platform nlohmann_json::nlohmann_json)

include(${CMAKE_CURRENT_LIST_DIR}/cases.cmake)
tq_add_driver_cases(${TQ_COLLECT_DRIVER} collect.
                    --collect ${TQ_COLLECT_BINARY} --submit ${TQ_TEST_BINARY}
                    --submit-http $<TARGET_FILE:tq-submit-plain-http>
                    --certs ${TQ_COLLECT_CERTS})

# The witness (tq-collect witness) and the log's witness client.
include(${CMAKE_CURRENT_LIST_DIR}/witness.cmake)
# A log cosigned by its witnesses (serve --witness, check --witness).
include(${CMAKE_CURRENT_LIST_DIR}/witnessed.cmake)
# A deadline held to the witnesses' clocks (verify --witness, audit --witness).
include(${CMAKE_CURRENT_LIST_DIR}/deadline.cmake)
# Every witness's line kept, one line per witness, a stop that finishes its round.
include(${CMAKE_CURRENT_LIST_DIR}/cosigning.cmake)
# Stops, trusted roots and key files as an operator meets them.
include(${CMAKE_CURRENT_LIST_DIR}/operating.cmake)

# The tiled read API and the mirror.
include(${CMAKE_CURRENT_LIST_DIR}/tiles.cmake)

# serve --metrics.
include(${CMAKE_CURRENT_LIST_DIR}/metrics.cmake)

# The witness's and the mirror's units and nginx file, systemd-analyze.
include(${CMAKE_CURRENT_LIST_DIR}/deploy.cmake)

# The Prometheus alerts of deploy/prometheus, against real runs.
include(${CMAKE_CURRENT_LIST_DIR}/alerts.cmake)
