# What the log does with its witnesses' cosignatures, end to end
# (run_cosigning.py): every witness's line kept, one line per witness, a
# stop that finishes its round. One CTest per case (collect.cosigning.<case>),
# in namespaces like run_collect.py's.

set(TQ_COSIGNING_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_cosigning.py)

tq_add_driver_cases(${TQ_COSIGNING_DRIVER} collect.cosigning. --collect ${TQ_COLLECT_BINARY})
