# The stand computer's Debian package: the window, the probe and the lab tool, Qt's Ukrainian
# texts, the loads' device rule, the desktop entry and its icon. `scripts/package` builds it.

# Generic names such as `probe` and `lab` would clash on the PATH: the tools carry the program's.
set_target_properties(probe PROPERTIES OUTPUT_NAME zapusk-probe)
set_target_properties(lab PROPERTIES OUTPUT_NAME zapusk-lab)

include(GNUInstallDirs)
set(STAND_PACKAGE_NAME zapusk)
install(TARGETS zapusk probe lab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Where the installed program looks for them (app/qt_application): share/zapusk beside bin.
install(FILES "${STAND_QT_UKRAINIAN}" DESTINATION ${CMAKE_INSTALL_DATADIR}/${STAND_PACKAGE_NAME}/translations)
# Debian 12 keeps udev's rules in /lib: a file there and in /usr/lib would be one file to dpkg twice.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-zapusk-loads.rules DESTINATION /lib/udev/rules.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zapusk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zapusk.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# What Debian asks of every package: its copyright, a changelog and manual pages, compressed.
set(STAND_PACKAGE_DOC "${CMAKE_BINARY_DIR}/package-doc")
string(TIMESTAMP STAND_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(STAND_PACKAGE_MAINTAINER "Orvalda support <support@orvalda.app>" CACHE STRING "The package's maintainer")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright "${STAND_PACKAGE_DOC}/copyright" COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in "${STAND_PACKAGE_DOC}/changelog" @ONLY)
execute_process(COMMAND gzip -9nf "${STAND_PACKAGE_DOC}/changelog" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${STAND_PACKAGE_DOC}/copyright" "${STAND_PACKAGE_DOC}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${STAND_PACKAGE_NAME})
foreach(page zapusk zapusk-probe zapusk-lab)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.1 "${STAND_PACKAGE_DOC}/${page}.1" COPYONLY)
  execute_process(COMMAND gzip -9nf "${STAND_PACKAGE_DOC}/${page}.1" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${STAND_PACKAGE_DOC}/${page}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# hidapi is loaded when the loads are first listed (link/hid_library), so dpkg-shlibdeps, which
# reads what the programs link, cannot see it. Its dependency is taken the way dpkg-shlibdeps
# takes one: from the shlibs entry of the package that holds the library the build found.
function(stand_loaded_library_dependency soname result)
  pkg_get_variable(folder hidapi-hidraw libdir)
  find_file(STAND_LOADED_LIBRARY ${soname} PATHS ${folder} NO_DEFAULT_PATH REQUIRED)
  execute_process(COMMAND dpkg-query -S "${STAND_LOADED_LIBRARY}" OUTPUT_VARIABLE owner COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  execute_process(COMMAND dpkg-query --control-show ${owner} shlibs OUTPUT_VARIABLE shlibs COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^lib(.+)\\.so\\.([0-9]+)$" _ "${soname}")
  string(REGEX MATCH "(^|\n)lib${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ([^\n]+)" entry "${shlibs}")
  if(NOT entry)
    message(FATAL_ERROR "${owner} has no shlibs entry for ${soname}")
  endif()
  set(${result} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()
stand_loaded_library_dependency(libhidapi-hidraw.so.0 STAND_HIDAPI_DEPENDENCY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${STAND_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${STAND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# dpkg-shlibdeps adds what the programs link to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${STAND_HIDAPI_DEPENDENCY}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "battery-cell discharge test stand (Orvalda)")
# Debian wants the description's lines within 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Runs constant-current discharge tests of battery cells on a row of up to 24
USB-HID electronic loads, keeps every result in a local SQLite database and
uploads the finished runs to a spreadsheet and a lab database. Installs the
window (zapusk, in Ukrainian), the loads' diagnostic tool (zapusk-probe), the
lab tool for packs and analysis files (zapusk-lab) and the udev rule that lets
the seated user open the loads.")
include(CPack)
