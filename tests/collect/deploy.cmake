# The shipped service files of the witness and the mirror run as systemd
# would run them, the witness's nginx file in front of a real witness, and
# systemd-analyze on all three units (run_deploy.py): one CTest per case
# (collect.deploy_<case>), in namespaces like run_collect.py's; the cases
# with nginx use the certificates of the tq_certs fixture.

tq_add_driver_cases(${CMAKE_CURRENT_LIST_DIR}/run_deploy.py collect.
                    --collect ${TQ_COLLECT_BINARY} --certs ${TQ_COLLECT_CERTS})
# Without `security --offline` (systemd < 252) the case says why and is skipped.
set_tests_properties(collect.deploy_security PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")
