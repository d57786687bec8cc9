# The witness's end-to-end cases (collect.witness.<case>), each in its own
# mount+network namespace (needs root), with the witness as its own process
# on loopback. The witness client is driven by a small probe program, and
# cosignatures are checked by a Go program built on golang.org/x/mod/sumdb.

set(TQ_WITNESS_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_witness.py)

add_executable(witness_client_probe ${CMAKE_CURRENT_LIST_DIR}/witness_client_probe.cc)
target_link_libraries(witness_client_probe PRIVATE tq-witnessing)

# Debian's Go packages, without modules or the network.
find_program(TQ_GO go)
set(TQ_GO_COSIG ${CMAKE_BINARY_DIR}/tests/go/cosig)
set(TQ_GO_COSIG_SOURCE ${CMAKE_SOURCE_DIR}/tests/go/cosig)
if(TQ_GO)
  add_custom_command(
    OUTPUT ${TQ_GO_COSIG}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${CMAKE_BINARY_DIR}/go-cache
            ${TQ_GO} build -o ${TQ_GO_COSIG} .
    WORKING_DIRECTORY ${TQ_GO_COSIG_SOURCE}
    DEPENDS ${TQ_GO_COSIG_SOURCE}/main.go
    COMMENT "Building the Go cosignature checker")
  add_custom_target(tq-go-cosig ALL DEPENDS ${TQ_GO_COSIG})
endif()

tq_add_driver_cases(${TQ_WITNESS_DRIVER} collect.witness.
                    --collect ${TQ_COLLECT_BINARY} --probe $<TARGET_FILE:witness_client_probe>
                    --go-cosig ${TQ_GO_COSIG})
