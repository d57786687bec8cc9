# A log that its witnesses cosign, end to end (run_witnessed.py): one CTest
# per case (collect.witnessed.<case>), in namespaces like run_collect.py's.
# Needs the Go cosignature checker of witness.cmake.

set(TQ_WITNESSED_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_witnessed.py)

tq_add_driver_cases(${TQ_WITNESSED_DRIVER} collect.witnessed.
                    --collect ${TQ_COLLECT_BINARY} --go-cosig ${TQ_GO_COSIG})

# Witnesses whose clocks go wrong (run_witness_times.py): collect.witness_times.<case>.
set(TQ_WITNESS_TIMES_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_witness_times.py)
tq_add_driver_cases(${TQ_WITNESS_TIMES_DRIVER} collect.witness_times.
                    --collect ${TQ_COLLECT_BINARY})
