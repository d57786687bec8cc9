# Network cases: tq-submit against local HTTPS / HTTP/2 / proxy peers, one
# CTest per case (net.<case>), each in its own network namespace (needs root).
# Expects TQ_TEST_BINARY (path or generator expression) and TQ_TEST_PYTHON.

set(TQ_NET_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TQ_NET_DRIVER ${TQ_NET_DIR}/run_case.py)
set(TQ_NET_CERTS ${CMAKE_BINARY_DIR}/test-certs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TQ_NET_DRIVER})

add_test(NAME net.make_certs
         COMMAND sh ${TQ_NET_DIR}/../peers/make_certs.sh ${TQ_NET_CERTS})
set_tests_properties(net.make_certs PROPERTIES FIXTURES_SETUP tq_certs TIMEOUT 60)

foreach(listing IN ITEMS list list-slow)
  execute_process(COMMAND ${TQ_TEST_PYTHON} ${TQ_NET_DRIVER} --${listing}
                  OUTPUT_VARIABLE names RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run_case.py --${listing} failed (${status})")
  endif()
  string(REGEX REPLACE "\n$" "" names "${names}")
  string(REPLACE "\n" ";" names "${names}")
  string(REPLACE "-" "_" var "tq_net_${listing}")
  set(${var} ${names})
endforeach()

foreach(case IN LISTS tq_net_list)
  add_test(NAME net.${case}
           COMMAND ${TQ_TEST_PYTHON} ${TQ_NET_DRIVER}
                   --binary ${TQ_TEST_BINARY} --certs ${TQ_NET_CERTS} ${case})
  set_tests_properties(net.${case} PROPERTIES FIXTURES_REQUIRED tq_certs TIMEOUT 90)
  if(case IN_LIST tq_net_list_slow)
    # Start the cases that mostly sleep first, so they overlap the rest.
    set_tests_properties(net.${case} PROPERTIES LABELS "net;slow" TIMEOUT 120 COST 1000)
  else()
    set_tests_properties(net.${case} PROPERTIES LABELS net)
  endif()
endforeach()
