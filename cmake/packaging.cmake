# Installation and Debian packages (CPack), from one source:
#   tq-submit           bin/tq-submit, its manual page, copyright and changelog
#   tq-collect          bin/tq-collect and its manual page
#   tq-collect-log      the log's unit, user, env and nginx files, alert rules
#   tq-collect-witness  a witness's, likewise
#   tq-collect-mirror   a mirror's and its read-only copy's, likewise
# (each role's package depends on tq-collect and holds only that role's files).
# Make them from a Release build of their own, with Debian's hardening flags
# (tests/packaging/run_packaging.py build does the same):
#   export DEB_BUILD_MAINT_OPTIONS=hardening=+all
#   CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
#   LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
#     cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF
#   cmake --build build-deb -j2 && (cd build-deb && cpack -G DEB)
# which makes tq-submit_<version>_<arch>.deb, tq-collect_<version>_<arch>.deb and
# tq-collect-{log,witness,mirror}_<version>_all.deb. A plain `cmake --install`
# puts in the programs, pages and documents only; a role's files go in with its
# package (or --component log, witness or mirror).
# The Windows download is made by scripts/package-windows.sh instead.

if(WIN32)
  return()  # the Windows program ships as a zip, not through these rules
endif()

include(GNUInstallDirs)

# Debian packages put everything under /usr, whatever CMAKE_INSTALL_PREFIX is.
set(_tq_package_prefix /usr)

set(TQ_SYSTEMD_UNIT_DIR "/lib/systemd/system"
    CACHE PATH "Where the role packages put their systemd units (Debian 12: /lib/systemd/system)")
set(TQ_SYSUSERS_DIR "/usr/lib/sysusers.d"
    CACHE PATH "Where the role packages put their sysusers.d files")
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
  # One package per role, each with only its own files (the roles run on
  # different machines, under different operators):
  #   package            user (sysusers)     units                  nginx files
  #   tq-collect-log     tq-collect          tq-collect             tq-collect, tq-collect-main
  #   tq-collect-witness tq-collect-witness  tq-collect-witness     tq-collect-witness
  #   tq-collect-mirror  tq-collect-mirror   tq-collect-mirror,     tq-collect-copy
  #                                          tq-collect-copy
  # plus each unit's env file and the role's alert rules. The program and its
  # manual page are the tq-collect package's, which every role depends on.
  set(_tq_roles log witness mirror)
  set(_tq_log_user tq-collect)
  set(_tq_log_units tq-collect)
  set(_tq_log_nginx tq-collect tq-collect-main tq-collect-default)
  set(_tq_log_title log)
  # The folders a role's setup writes to before the first start: FOLDER MODE
  # OWNER. /etc's are open to all, since the services read verifier keys and
  # CA files there; the secret keys in them are 0600 and reach the services
  # by LoadCredential=. The log's state directory holds the database that
  # `init` makes before the first start.
  set(_tq_log_folders /etc/tq-collect 0755 root /var/lib/tq-collect 0700 tq-collect)
  set(_tq_witness_user tq-collect-witness)
  set(_tq_witness_units tq-collect-witness)
  set(_tq_witness_nginx tq-collect-witness tq-collect-default)
  set(_tq_witness_title witness)
  set(_tq_witness_folders /etc/tq-collect-witness 0755 root)
  set(_tq_mirror_user tq-collect-mirror)
  set(_tq_mirror_units tq-collect-mirror tq-collect-copy)
  set(_tq_mirror_nginx tq-collect-copy tq-collect-default)
  set(_tq_mirror_title "mirror and its read-only copy")
  set(_tq_mirror_folders /etc/tq-collect-mirror 0755 root)

  # The units in deploy/ are for a hand install in /usr/local; the packaged
  # copies start the program where the package puts it.
  set(_tq_hand_path "ExecStart=/usr/local/bin/tq-collect ")
  function(_tq_packaged_unit unit out)
    set(source ${_tq_deploy}/systemd/${unit}.service)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    string(FIND "${text}" "${_tq_hand_path}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "deploy/systemd/${unit}.service: no '${_tq_hand_path}' line to rewrite")
    endif()
    string(REPLACE "${_tq_hand_path}"
           "ExecStart=${_tq_package_prefix}/${CMAKE_INSTALL_BINDIR}/tq-collect " text "${text}")
    set(copy ${_tq_generated}/${unit}.service)
    set(old)
    if(EXISTS ${copy})
      file(READ ${copy} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${copy} "${text}")
    endif()
    set(${out} ${copy} PARENT_SCOPE)
  endfunction()

  install(TARGETS tq-collect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT collect)
  install(FILES ${_tq_generated}/tq-collect.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT collect)
  install(FILES ${_tq_packaging}/copyright ${_tq_generated}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-collect COMPONENT collect)

  # A role's files go in with its package only (or an explicit --component
  # install): the units are enabled by nobody, each needs its key or its log's
  # address in /etc first.
  foreach(_tq_role IN LISTS _tq_roles)
    set(_tq_package tq-collect-${_tq_role})
    set(_tq_docs ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_tq_package})
    install(FILES ${_tq_packaging}/copyright ${_tq_generated}/changelog.gz
            DESTINATION ${_tq_docs} COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
    foreach(_tq_unit IN LISTS _tq_${_tq_role}_units)
      _tq_packaged_unit(${_tq_unit} _tq_unit_copy)
      install(FILES ${_tq_unit_copy}
              DESTINATION ${TQ_SYSTEMD_UNIT_DIR} COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
      install(FILES ${_tq_deploy}/systemd/${_tq_unit}.env
              DESTINATION ${_tq_docs}/examples COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
    endforeach()
    foreach(_tq_site IN LISTS _tq_${_tq_role}_nginx)
      install(FILES ${_tq_deploy}/nginx/${_tq_site}.conf
              DESTINATION ${_tq_docs}/examples COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
    endforeach()
    install(FILES ${_tq_deploy}/systemd/${_tq_${_tq_role}_user}.sysusers
            RENAME ${_tq_${_tq_role}_user}.conf
            DESTINATION ${TQ_SYSUSERS_DIR} COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
    install(FILES ${_tq_deploy}/prometheus/${_tq_package}.rules.yml
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tq-collect/prometheus
            COMPONENT ${_tq_role} EXCLUDE_FROM_ALL)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${_tq_packaging}/role.postinst.in)
    set(TQ_ROLE_TITLE "${_tq_${_tq_role}_title}")
    set(TQ_ROLE_USER ${_tq_${_tq_role}_user})
    set(TQ_ROLE_FOLDERS)
    set(_tq_folders ${_tq_${_tq_role}_folders})
    while(_tq_folders)
      list(POP_FRONT _tq_folders _tq_path _tq_mode _tq_owner)
      string(APPEND TQ_ROLE_FOLDERS "    folder ${_tq_path} ${_tq_mode} ${_tq_owner}\n")
    endwhile()
    string(REGEX REPLACE "\n$" "" TQ_ROLE_FOLDERS "${TQ_ROLE_FOLDERS}")
    file(MAKE_DIRECTORY ${_tq_generated}/${_tq_package})
    configure_file(${_tq_packaging}/role.postinst.in ${_tq_generated}/${_tq_package}/postinst
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    configure_file(${_tq_packaging}/role.postrm ${_tq_generated}/${_tq_package}/postrm
                   COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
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
  list(APPEND CPACK_COMPONENTS_ALL collect log witness mirror)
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
set(CPACK_COMPONENT_COLLECT_DESCRIPTION
"collection server for tq-submit registrations (program)
tq-collect keeps every registration sent by tq-submit in an append-only
transparency log (C2SP signed notes, RFC 6962 hashing) stored in one
SQLite database, and answers each with a receipt signed by the log's key.
It speaks plain HTTP/1.1 on loopback behind nginx. Its other commands make
the log's key and, after the deadline, check solution files, the whole log
and proofs that anyone can fetch.
.
This package holds the program and its manual page. A machine running a
role installs that role's package: tq-collect-log, tq-collect-witness or
tq-collect-mirror.")

# The roles' packages hold no program of their own: Architecture all, the
# program from the tq-collect package of the same version.
set(_tq_role_depends "tq-collect (= ${PROJECT_VERSION}), systemd | systemd-standalone-sysusers")
set(_tq_role_common "
.
The package ships the role's systemd unit (not enabled), a sysusers.d file
for its system user alone, its env file and nginx configuration as examples,
and its Prometheus alert rules in /usr/share/tq-collect/prometheus/.")
set(_tq_role_descriptions
    log "transparency log of tq-submit registrations
The log's role of tq-collect: tq-collect serve keeps the registrations,
answers each with a signed receipt, has its checkpoints cosigned by
witnesses and serves the page, proofs and tiles behind nginx."
    witness "witness cosigning a tq-collect log's checkpoints
A witness's role of tq-collect: tq-collect witness checks that each
checkpoint a log sends extends the last one it saw and cosigns it."
    mirror "mirror of a tq-collect log and its read-only copy
A mirror's role of tq-collect: tq-collect mirror copies a log, checks
every entry against its checkpoints and keeps the evidence if the log
lies. tq-collect serve --read-only serves the copy, which can take over
as the log.")
foreach(_tq_role IN ITEMS log witness mirror)
  string(TOUPPER ${_tq_role} _tq_upper)
  list(FIND _tq_role_descriptions ${_tq_role} _tq_at)
  math(EXPR _tq_at "${_tq_at} + 1")
  list(GET _tq_role_descriptions ${_tq_at} _tq_text)
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_NAME tq-collect-${_tq_role})
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_DEPENDS "${_tq_role_depends}")
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_RECOMMENDS "nginx-light | nginx")
  set(CPACK_DEBIAN_${_tq_upper}_PACKAGE_CONTROL_EXTRA
      ${_tq_generated}/tq-collect-${_tq_role}/postinst ${_tq_generated}/tq-collect-${_tq_role}/postrm)
  set(CPACK_COMPONENT_${_tq_upper}_DESCRIPTION "${_tq_text}${_tq_role_common}")
endforeach()

include(CPack)
