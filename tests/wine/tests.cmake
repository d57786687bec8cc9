# The end-to-end cases once more against the Windows program, under Wine:
#   wine.*    the shipped i686 tq-submit.exe under 32-bit Wine (WINEARCH=win32)
#   wine64.*  its x86_64 twin under 64-bit Wine, only for a case that 32-bit
#             Wine cannot run (run_wine.py's TWIN_CASES; otherwise it skips)
# Each set has a throw-away prefix trusting a fresh test CA, prepared once;
# every CLI and network case runs through run_wine.py, which skips, with its
# reason, what cannot behave under Wine as it does natively; the WinHTTP
# stress program runs beside them. Wine runs must not overlap, hence the
# resource lock.
#
# wine.prefix chooses the route (run_wine.py's choose_route): this machine's
# own 32-bit Wine where the kernel runs 32-bit code, otherwise (or with
# TQ_WINE_ROUTE=emulated) an emulated machine with 32-bit Wine (vm/; its image
# is built by vm/build-image.sh, which scripts/test.sh starts early, and the
# prefix step waits for it), in which every wine.* case then runs;
# wine.prefix.cleanup powers it off. Where neither can run, wine.prefix and
# every wine.* case fail, saying why.

set(TQ_WINE_BINARY "" CACHE FILEPATH
    "A built i686 tq-submit.exe to test under 32-bit Wine; empty: the tests build one")
set(TQ_WINE_TWIN_BINARY "" CACHE FILEPATH
    "A built x86_64 tq-submit.exe to test under 64-bit Wine; empty: the tests build one")
set(_wine_runner ${CMAKE_CURRENT_LIST_DIR}/run_wine.py)

# register_wine_set(NAME ARCH BINARY)
function(register_wine_set name arch binary)
  set(prefix ${CMAKE_BINARY_DIR}/${name}-prefix)
  set(certs ${CMAKE_BINARY_DIR}/${name}-certs)
  set(fixtures ${name}_prefix)
  if(binary)
    set(exe ${binary})
  else()
    set(build_dir ${CMAKE_BINARY_DIR}/${name}-build)
    set(exe ${build_dir}/tq-submit.exe)
    add_test(NAME ${name}.build
             COMMAND ${Python3_EXECUTABLE} ${_wine_runner} build --arch ${arch}
                     --source ${CMAKE_SOURCE_DIR} --build-dir ${build_dir}
                     --cmake ${CMAKE_COMMAND} --generator "${CMAKE_GENERATOR}"
                     -D "TQ_COLLECTION_URL=${TQ_COLLECTION_URL}")
    set_tests_properties(${name}.build PROPERTIES FIXTURES_SETUP ${name}_exe TIMEOUT 900)
    list(APPEND fixtures ${name}_exe)
  endif()
  get_filename_component(exe_dir ${exe} DIRECTORY)

  add_test(NAME ${name}.prefix
           COMMAND ${Python3_EXECUTABLE} ${_wine_runner} prepare --arch ${arch}
                   --prefix ${prefix} --certs ${certs} --binary ${exe})
  # Long enough to wait for the emulated machine's image being built.
  set_tests_properties(${name}.prefix PROPERTIES FIXTURES_SETUP ${name}_prefix
                                                 RESOURCE_LOCK wine TIMEOUT 7200
                                                 SKIP_RETURN_CODE 77)
  add_test(NAME ${name}.prefix.cleanup
           COMMAND ${Python3_EXECUTABLE} ${_wine_runner} cleanup --arch ${arch}
                   --prefix ${prefix})
  set_tests_properties(${name}.prefix.cleanup PROPERTIES FIXTURES_CLEANUP ${name}_prefix
                                                         RESOURCE_LOCK wine)

  set(cases)
  foreach(kind_script IN ITEMS "cli|${CMAKE_SOURCE_DIR}/tests/cli/run_cli.py"
                               "net|${CMAKE_SOURCE_DIR}/tests/net/run_case.py")
    string(REPLACE "|" ";" kind_script "${kind_script}")
    list(GET kind_script 0 kind)
    list(GET kind_script 1 script)
    if(NOT EXISTS ${script})
      continue()
    endif()
    execute_process(COMMAND ${Python3_EXECUTABLE} ${script} --list
                    OUTPUT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" listed "${listed}")
    set(options)
    if(kind STREQUAL "net")
      set(options --certs ${certs})
    endif()
    foreach(case IN LISTS listed)
      add_test(NAME ${name}.${kind}.${case}
               COMMAND ${Python3_EXECUTABLE} ${_wine_runner} ${kind} --arch ${arch}
                       --prefix ${prefix} --binary ${exe} ${options} ${case})
      list(APPEND cases ${name}.${kind}.${case})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  endforeach()
  # Closes WinHTTP requests while their callbacks are in flight.
  add_test(NAME ${name}.winhttp_stress
           COMMAND ${Python3_EXECUTABLE} ${_wine_runner} stress --arch ${arch}
                   --prefix ${prefix} --binary ${exe_dir}/tq-winhttp-stress.exe)
  list(APPEND cases ${name}.winhttp_stress)
  set_tests_properties(${cases} PROPERTIES FIXTURES_REQUIRED "${fixtures}"
                                           RESOURCE_LOCK wine SKIP_RETURN_CODE 77 TIMEOUT 150)
  # Under emulation the stress program's 400 exchanges take a minute or two.
  set_tests_properties(${name}.winhttp_stress PROPERTIES TIMEOUT 600)
endfunction()

# How the runner tells a crash of Wine's helpers from the program's.
add_test(NAME wine.harness COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_run_wine.py)

register_wine_set(wine win32 "${TQ_WINE_BINARY}")
register_wine_set(wine64 win64 "${TQ_WINE_TWIN_BINARY}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wine_runner})
