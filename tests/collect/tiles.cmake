# The tiled read API and the mirror, end to end (run_tiles.py): one CTest
# per case (collect.<case>), in namespaces like run_collect.py's cases. The
# Go checkers build against Debian's golang-golang-x-mod-dev, with their
# cache in the build directory.

set(TQ_TILES_DRIVER ${CMAKE_CURRENT_LIST_DIR}/run_tiles.py)

tq_add_driver_cases(${TQ_TILES_DRIVER} collect.
                    --collect ${TQ_COLLECT_BINARY} --certs ${TQ_COLLECT_CERTS}
                    --gocache ${CMAKE_BINARY_DIR}/go-cache)
