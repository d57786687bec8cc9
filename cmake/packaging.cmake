# Installation and Debian packages (CPack), one package per program:
#   tq-submit   bin/tq-submit, its manual page, copyright and changelog
#   tq-collect  bin/tq-collect, its manual page, the systemd units and sysusers
#               files of the log, the witness and the mirror, and the nginx and
#               environment files as examples
# Make them from a Release build of their own, with Debian's hardening flags
# (tests/packaging/run_packaging.py build does the same):
#   export DEB_BUILD_MAINT_OPTIONS=hardening=+all
#   CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
#   LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
#     cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF
#   cmake --build build-deb -j2 && (cd build-deb && cpack -G DEB)
# which makes tq-submit_<version>_<arch>.deb and tq-collect_<version>_<arch>.deb.
# A plain `cmake --install` puts in the programs, pages and documents only; the
# units and the sysusers.d files go in with the package (or --component collect).
# The Windows download is made by scripts/package-windows.sh instead.

if(WIN32)
  return()  # the Windows program ships as a zip, not through these rules
endif()

include(GNUInstallDirs)

# Debian packages put everything under /usr, whatever CMAKE_INSTALL_PREFIX is.
set(_tq_package_prefix /usr)

set(TQ_SYSTEMD_UNIT_DIR "/lib/systemd/system"
    CACHE PATH "Where the package puts tq-collect's systemd unit (Debian 12: /lib/systemd/system)")
set(TQ_SYSUSERS_DIR "/usr/lib/sysusers.d"
    CACHE PATH "Where the package puts tq-collect's sysusers.d file")
set(TQ_PACKAGE_MAINTAINER "TQ contest organisers <zgloszenia@tq.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(_tq_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_tq_generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_tq_generated})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages and the changelog go in gzip -9n (no name, no time stamp).
find_program(TQ_GZIP gzip REQUIRED)
set(_tq_gzipped)
function(_tq_gzip source name)
  set(output ${_tq_generated}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_tq_generated}/${name}
    COMMAND ${TQ_GZIP} -9nf ${_tq_generated}/${name}
    DEPENDS ${source} VERBATIM)
  set(_tq_gzipped ${_tq_gzipped} ${output} PARENT_SCOPE)
endfunction()
_tq_gzip(${PROJECT_SOURCE_DIR}/man/tq-submit.1 tq-submit.1)
_tq_gzip(${_tq_packaging}/changelog changelog)
if(TARGET tq-collect)
  _tq_gzip(${PROJECT_SOURCE_DIR}/man/tq-collect.1 tq-collect.1)
endif()
add_custom_target(tq-packaging-files ALL DEPENDS ${_tq_gzipped})

# ---------------------------------------------------------------- tq-submit
install(TARGETS tq-submit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT submit)
install(FILES ${_tq_generated}/tq-submit.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT submit)
install(FILES ${_tq_packaging}/copyright ${_tq_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-submit COMPONENT submit)

# ---------------------------------------------------------------- tq-collect
if(TARGET tq-collect)
  set(_tq_deploy ${PROJECT_SOURCE_DIR}/deploy)
  # The log, its witness and its mirror: a unit, an env file and a sysusers
  # file each (the roles run on different machines, so each has its own user).
  set(_tq_roles tq-collect tq-collect-witness tq-collect-mirror)
  # The mirror's copy served read-only: a unit and an env file, no user of
  # its own (it runs as the mirror's).
  set(_tq_units ${_tq_roles} tq-collect-copy)

  # The units in deploy/ are for a hand install in /usr/local; the packaged
  # copies start the program where the package puts it.
  set(_tq_hand_path "ExecStart=/usr/local/bin/tq-collect ")
  set(_tq_unit_copies)
  foreach(_tq_role IN LISTS _tq_units)
    set(_tq_unit_source ${_tq_deploy}/systemd/${_tq_role}.service)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tq_unit_source})
    file(READ ${_tq_unit_source} _tq_unit)
    string(FIND "${_tq_unit}" "${_tq_hand_path}" _tq_at)
    if(_tq_at EQUAL -1)
      message(FATAL_ERROR "deploy/systemd/${_tq_role}.service: no '${_tq_hand_path}' line to rewrite")
    endif()
    string(REPLACE "${_tq_hand_path}"
           "ExecStart=${_tq_package_prefix}/${CMAKE_INSTALL_BINDIR}/tq-collect "
           _tq_unit "${_tq_unit}")
    set(_tq_unit_copy ${_tq_generated}/${_tq_role}.service)
    set(_tq_old_unit)
    if(EXISTS ${_tq_unit_copy})
      file(READ ${_tq_unit_copy} _tq_old_unit)
    endif()
    if(NOT _tq_old_unit STREQUAL _tq_unit)
      file(WRITE ${_tq_unit_copy} "${_tq_unit}")
    endif()
    list(APPEND _tq_unit_copies ${_tq_unit_copy})
  endforeach()

  install(TARGETS tq-collect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT collect)
  install(FILES ${_tq_generated}/tq-collect.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT collect)
  install(FILES ${_tq_packaging}/copyright ${_tq_generated}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-collect COMPONENT collect)
  install(FILES ${_tq_deploy}/nginx/tq-collect.conf ${_tq_deploy}/nginx/tq-collect-main.conf
                ${_tq_deploy}/nginx/tq-collect-witness.conf ${_tq_deploy}/nginx/tq-collect-copy.conf
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-collect/examples COMPONENT collect)
  # System locations: only in the package (or an explicit --component collect
  # install). The units are enabled by nobody: each needs its key or its
  # log's address in /etc first.
  install(FILES ${_tq_unit_copies}
          DESTINATION ${TQ_SYSTEMD_UNIT_DIR} COMPONENT collect EXCLUDE_FROM_ALL)
  foreach(_tq_role IN LISTS _tq_units)
    install(FILES ${_tq_deploy}/systemd/${_tq_role}.env
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-collect/examples COMPONENT collect)
  endforeach()
  foreach(_tq_role IN LISTS _tq_roles)
    install(FILES ${_tq_deploy}/systemd/${_tq_role}.sysusers RENAME ${_tq_role}.conf
            DESTINATION ${TQ_SYSUSERS_DIR} COMPONENT collect EXCLUDE_FROM_ALL)
  endforeach()
endif()

# ---------------------------------------------------------------- CPack
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-submit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${_tq_package_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL submit)
if(TARGET tq-collect)
  list(APPEND CPACK_COMPONENTS_ALL collect)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tq-submit)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SUBMIT_PACKAGE_NAME tq-submit)
set(CPACK_DEBIAN_SUBMIT_PACKAGE_SECTION utils)
# Loaded with dlopen() when sending, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_SUBMIT_PACKAGE_DEPENDS "libcurl4 (>= 7.84.0)")
set(CPACK_COMPONENT_SUBMIT_DESCRIPTION
"register a TQ contest solution by its SHA-256 checksum
tq-submit registers a solution for the school stage of the 34th TQ
programming contest. It shows the SHA-256 checksum of one solution file
(at most 200000 bytes) and, if the contestant agrees, sends only that
checksum, never the file or its name, by HTTPS to the collection server
compiled into it, then shows the server's answer: a signed receipt.
.
libcurl is loaded only when the checksum is sent.")

set(CPACK_DEBIAN_COLLECT_PACKAGE_NAME tq-collect)
set(CPACK_DEBIAN_COLLECT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COLLECT_PACKAGE_RECOMMENDS "nginx-light | nginx")
set(CPACK_DEBIAN_COLLECT_PACKAGE_CONTROL_EXTRA
    ${_tq_packaging}/tq-collect/postinst ${_tq_packaging}/tq-collect/postrm)
set(CPACK_COMPONENT_COLLECT_DESCRIPTION
"collection server for tq-submit registrations
tq-collect keeps every registration sent by tq-submit in an append-only
transparency log (C2SP signed notes, RFC 6962 hashing) stored in one
SQLite database, and answers each with a receipt signed by the log's key.
It speaks plain HTTP/1.1 on loopback behind nginx. Its other commands make
the log's key and, after the deadline, check solution files, the whole log
and proofs that anyone can fetch.
.
The package ships systemd units for the log, a witness and a mirror (none
enabled), sysusers.d files for their system users and example nginx
configurations.")

include(CPack)
