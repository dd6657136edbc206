# Release artefacts: `cmake --build <dir> --target package`.
#   Linux build:   skerrow_<version>_amd64.deb (binary, man page, systemd units, docs)
#   Windows build: skerrow-<version>-win64.zip and skerrow-<version>-win64-setup.exe (NSIS)
# The version is the program's own (SKERROW_VERSION_NUMBER-SKERROW_REVISION from CMakeLists.txt).

set(SKERROW_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Commit time of the checkout: dates the Debian changelog and the man page, so that two builds of
# one revision give the same files.
set(SKERROW_SOURCE_DATE_EPOCH "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE SKERROW_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _epoch_rc ERROR_QUIET)
  if(NOT _epoch_rc EQUAL 0 OR NOT SKERROW_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(SKERROW_SOURCE_DATE_EPOCH "")
  endif()
endif()
if(SKERROW_SOURCE_DATE_EPOCH STREQUAL "")
  string(TIMESTAMP SKERROW_SOURCE_DATE_EPOCH "%s" UTC)
endif()

set(CPACK_PACKAGE_NAME "skerrow")
set(CPACK_PACKAGE_VENDOR "Brannick")
set(CPACK_PACKAGE_VERSION "${SKERROW_VERSION_NUMBER}-${SKERROW_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network quality monitor: UDP round-trip time, loss, reordering")
set(CPACK_PACKAGE_CONTACT "skerrow maintainers <maintainers@skerrow.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
# Per-generator settings (the NSIS installer's file name).
configure_file(${SKERROW_PACKAGING_DIR}/CPackOptions.cmake.in
               ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)

if(WIN32)
  # Layout of the zip and of the install folder: bin\skerrow.exe (the folder the installer can
  # add to PATH), the documents and the example POST configuration beside bin.
  install(TARGETS skerrow RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  # The chart library inside the executable's live page and reports comes under its own licence.
  install(FILES ${SKERROW_UPLOT_DIR}/LICENSE DESTINATION . RENAME uPlot-LICENSE.txt)
  install(FILES ${SKERROW_PACKAGING_DIR}/windows/post-example.json DESTINATION .)
  # The local collector the README's POST examples use (Python 3, no other package).
  install(FILES ${CMAKE_SOURCE_DIR}/scripts/collector.py DESTINATION .)
  # Alert and recording rules, the Grafana dashboard and scrape examples (README: Watching a fleet).
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/monitoring/ DESTINATION monitoring)

  set(CPACK_GENERATOR "ZIP;NSIS")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_PACKAGE_FILE_NAME "skerrow-${CPACK_PACKAGE_VERSION}-win64")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "skerrow")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "skerrow")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "skerrow")
  set(CPACK_NSIS_DISPLAY_NAME "skerrow ${CPACK_PACKAGE_VERSION}")
  set(CPACK_NSIS_MODIFY_PATH ON)
  # Our PATH page (NSIS.InstallOptions.ini.in): CPack's own adds a desktop-icon box that would
  # create nothing for a console program.
  set(CPACK_MODULE_PATH ${SKERROW_PACKAGING_DIR}/windows ${CMAKE_MODULE_PATH})
  set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\skerrow.exe")
  set(CPACK_NSIS_EXECUTABLE "makensis")
  file(READ ${SKERROW_PACKAGING_DIR}/windows/defines.nsh CPACK_NSIS_DEFINES)
  file(READ ${SKERROW_PACKAGING_DIR}/windows/preinstall.nsh CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS)
  file(READ ${SKERROW_PACKAGING_DIR}/windows/uninstall.nsh CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${SKERROW_PACKAGING_DIR}/windows/defines.nsh
    ${SKERROW_PACKAGING_DIR}/windows/preinstall.nsh
    ${SKERROW_PACKAGING_DIR}/windows/uninstall.nsh)
else()
  set(_gen ${CMAKE_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${_gen})

  # Man page skerrow(1): the program's own --help and --version, with README text around them.
  find_program(HELP2MAN_EXECUTABLE help2man)
  find_program(GZIP_EXECUTABLE gzip)
  if(HELP2MAN_EXECUTABLE AND GZIP_EXECUTABLE)
    add_custom_command(
      OUTPUT ${_gen}/skerrow.1.gz
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${SKERROW_SOURCE_DATE_EPOCH} LC_ALL=C.UTF-8
              ${HELP2MAN_EXECUTABLE} --no-info --section=1
              "--name=network quality monitor (UDP round-trip time, loss, reordering)"
              --include=${SKERROW_PACKAGING_DIR}/linux/skerrow.h2m
              --output=${_gen}/skerrow.1 $<TARGET_FILE:skerrow>
      COMMAND ${GZIP_EXECUTABLE} -9nf ${_gen}/skerrow.1
      DEPENDS skerrow ${SKERROW_PACKAGING_DIR}/linux/skerrow.h2m
      COMMENT "Man page skerrow(1)"
      VERBATIM)
    add_custom_target(skerrow_manpage ALL DEPENDS ${_gen}/skerrow.1.gz)
  else()
    message(STATUS "help2man not found: the package target needs it (bash scripts/install-deps.sh)")
  endif()

  # Debian changelog: one entry for this build.
  string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(NOT SKERROW_SOURCE_DATE_EPOCH STREQUAL "")
    set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} "${SKERROW_SOURCE_DATE_EPOCH}")
    string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
  endif()
  # (file(CONFIGURE) rewrites it only when the text changes, so a new configure rebuilds nothing.)
  file(CONFIGURE OUTPUT ${_gen}/changelog.Debian CONTENT
"skerrow (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n\
  * Built from revision ${SKERROW_REVISION}.\n\n\
 -- ${CPACK_PACKAGE_CONTACT}  ${_changelog_date}\n")
  add_custom_command(
    OUTPUT ${_gen}/changelog.Debian.gz
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${_gen}/changelog.Debian
    DEPENDS ${_gen}/changelog.Debian
    VERBATIM)
  add_custom_target(skerrow_changelog ALL DEPENDS ${_gen}/changelog.Debian.gz)

  install(TARGETS skerrow RUNTIME DESTINATION bin)
  install(FILES ${_gen}/skerrow.1.gz DESTINATION share/man/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
                ${_gen}/changelog.Debian.gz
          DESTINATION share/doc/skerrow)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION share/doc/skerrow RENAME copyright)
  # The chart library inside the executable's live page and reports comes under its own licence.
  install(FILES ${SKERROW_UPLOT_DIR}/LICENSE DESTINATION share/doc/skerrow RENAME uPlot-LICENSE)
  install(FILES ${SKERROW_PACKAGING_DIR}/linux/client.conf DESTINATION share/doc/skerrow/examples)
  install(FILES ${SKERROW_PACKAGING_DIR}/linux/skerrow-server.service
                ${SKERROW_PACKAGING_DIR}/linux/skerrow-client@.service
          DESTINATION /lib/systemd/system)
  install(FILES ${SKERROW_PACKAGING_DIR}/linux/default DESTINATION /etc/default RENAME skerrow)
  # Alert and recording rules, the Grafana dashboard and scrape examples (README: Watching a fleet).
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/monitoring/ DESTINATION share/skerrow/monitoring)

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_PACKAGE_NAME "skerrow")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${SKERROW_VERSION_NUMBER}")
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${SKERROW_REVISION}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"One executable, two roles. The server echoes 32-byte UDP probe packets on a
range of ports; the client runs one paced session per server port and
measures round-trip time, loss, reordering, duplicates and ICMP errors. Both
print a statistics snapshot every interval as JSON or as a readable line, and
can post it to an HTTP(S) collector.
.
The package ships systemd units for a server (skerrow-server.service) and for
any number of clients (skerrow-client@NAME.service); neither is enabled.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${SKERROW_PACKAGING_DIR}/linux/conffiles
      ${SKERROW_PACKAGING_DIR}/linux/postinst
      ${SKERROW_PACKAGING_DIR}/linux/prerm
      ${SKERROW_PACKAGING_DIR}/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
