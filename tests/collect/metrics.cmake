# tq-collect serve --metrics, end to end (run_metrics.py): one CTest per case
# (collect.<case>), in namespaces like run_collect.py's cases; the scrapes are
# parsed by Debian's python3-prometheus-client.

set(TQ_METRICS_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_metrics.py)

tq_add_driver_cases(${TQ_METRICS_DRIVER} collect. --collect ${TQ_COLLECT_BINARY})
