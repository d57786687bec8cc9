# deploy/prometheus/tq-collect-*.rules.yml, one per role (run_alerts.py):
# promtool's check of the files, and cases that replay real runs' scrapes through it with
# `promtool test rules` (collect.alerts.<case>, in namespaces like
# run_collect.py's). promtool is Debian's `prometheus` package.

set(TQ_ALERTS_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_alerts.py)
find_program(TQ_PROMTOOL promtool)
if(NOT TQ_PROMTOOL)
  set(TQ_PROMTOOL promtool)  # the cases say it is missing
endif()
foreach(_tq_role IN ITEMS log witness mirror)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/deploy/prometheus/tq-collect-${_tq_role}.rules.yml)
endforeach()

tq_add_driver_cases(${TQ_ALERTS_DRIVER} collect.alerts.
                    --collect ${TQ_COLLECT_BINARY} --promtool ${TQ_PROMTOOL})
