# What an operator meets around the services, end to end (run_operating.py):
# a stop's bound with a resolver outage, a second stop signal, a stop before
# ready, the trusted roots of SSL_CERT_FILE / SSL_CERT_DIR, key files that
# cannot be read. One CTest per case (collect.operating.<case>), in
# namespaces like run_collect.py's; the TLS cases use the tq_certs fixture.

set(TQ_OPERATING_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_operating.py)

tq_add_driver_cases(${TQ_OPERATING_DRIVER} collect.operating.
                    --collect ${TQ_COLLECT_BINARY} --submit ${TQ_TEST_BINARY}
                    --certs ${TQ_COLLECT_CERTS})
