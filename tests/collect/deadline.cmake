# A deadline held to the witnesses' clocks (verify --witness, audit
# --witness), end to end (run_deadline.py): one CTest per case
# (collect.deadline.<case>), in namespaces like run_collect.py's. The log's
# clock is set back with libfaketime (Debian package faketime), preloaded.

set(TQ_DEADLINE_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_deadline.py)

tq_add_driver_cases(${TQ_DEADLINE_DRIVER} collect.deadline. --collect ${TQ_COLLECT_BINARY})
