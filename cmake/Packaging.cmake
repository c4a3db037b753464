# Installation in the GNU layout, and the Debian package that CPack makes of it.
#
#   ${bindir}/quillet-convert                     finds the module through the relative path below
#   ${libexecdir}/quillet/QuilletModule           finds its installer in PDFConverter/ beside it
#   ${libexecdir}/quillet/PDFConverter/           install, quillet-render (HTML for the sheet),
#                                                 corvane-pdf.ppd (the PPD template) and links to
#                                                 the printer's files below (the layout of the
#                                                 build tree, where they are the files)
#   <CUPS server-bin>/backend/quillet             the backend (mode 0700: CUPS runs it as root)
#   <CUPS server-bin>/filter/quillet-texttopdf, quillet-imagetopdf   the filters
#   <CUPS data>/mime/quillet.types                the types the PPD prints that CUPS lacks (WebP)
#   ${libdir}/quillet/libquillet-driver.so, libquillet-layout.so   the driver plugin, its layout
#   ${datadir}/ppd/quillet/corvane-pdf.ppd        the PPD, naming the installed plugin
#   ${libdir}/libquillet-host.a, cmake/, pkgconfig/quillet-host.pc; ${includedir}/quillet/host.h
#   ${bindir}/quillet-worker                      the fleet's worker (host/CMakeLists.txt)
#   ${mandir}/man1/quillet-convert.1.gz, quillet-worker.1.gz, ${mandir}/man8/QuilletModule.8.gz
#   <systemd's unit folder>/quillet-worker@.service   /lib/systemd/system for the prefix /usr
#   ${datadir}/bash-completion/completions/quillet-convert
#
# So every file the print server and the module read belongs to the package: an upgrade replaces
# it, a purge removes it. The installer, which the maintainer scripts run to make the queues,
# finds each file already at its place (through the links beside it) and copies nothing; its
# log goes to /var/log/quillet, which a purge removes with the queues and the spool folder.
#
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package -j8 && (cd build-package && cpack)   # quillet_<version>_<arch>.deb
include(GNUInstallDirs)

set(QUILLET_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBEXECDIR}/quillet)
set(QUILLET_INSTALL_PRINTERDIR ${QUILLET_INSTALL_MODULEDIR}/PDFConverter)
set(QUILLET_FULL_MODULEDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillet)
set(QUILLET_FULL_PRINTERDIR ${QUILLET_FULL_MODULEDIR}/PDFConverter)
# Where the installer puts the backend and the driver plugin's copy, as the installer's build
# was told (printer/install/CMakeLists.txt).
get_target_property(quillet_install_definitions quillet_install COMPILE_DEFINITIONS)
foreach(pair "QUILLET_CUPS_SERVERBIN;QUILLET_DEFAULT_CUPS_SERVERBIN"
             "QUILLET_CUPS_TYPES_DIR;QUILLET_DEFAULT_CUPS_TYPES_DIR"
             "QUILLET_FULL_DRIVERDIR;QUILLET_DEFAULT_LIBDIR")
  list(GET pair 0 variable)
  list(GET pair 1 definition)
  string(REGEX MATCH "${definition}=\"([^\"]*)\"" matched "${quillet_install_definitions}")
  if(NOT matched)
    message(FATAL_ERROR "the installer's build sets no ${definition}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}")
endforeach()

# systemd's folder of units: the system's own for the prefix /usr, the prefix's otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUILLET_FULL_SYSTEMD_UNITDIR /lib/systemd/system)
else()
  set(QUILLET_FULL_SYSTEMD_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

# quillet-convert (and any program beside it that uses the host library) finds the installed
# module relative to its own folder, so that a tree unpacked under another root works as well.
file(RELATIVE_PATH QUILLET_MODULE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${QUILLET_FULL_MODULEDIR}/QuilletModule)
# A program of another package finds it where it is installed.
target_compile_definitions(quillet_host_objects PRIVATE
                           "QUILLET_INSTALLED_MODULE_FROM_BINDIR=\"${QUILLET_MODULE_FROM_BINDIR}\""
                           "QUILLET_INSTALLED_MODULE=\"${QUILLET_FULL_MODULEDIR}/QuilletModule\"")

# The module, and the PDF printer's files at the places where the print server and the driver
# plugin's PPD look for them.
install(TARGETS QuilletModule RUNTIME DESTINATION ${QUILLET_INSTALL_MODULEDIR})
# The backend under the name of its URI scheme, which install(TARGETS) cannot give: stripped
# here as install(TARGETS) strips the others.
install(PROGRAMS $<TARGET_FILE:quillet-backend> DESTINATION ${QUILLET_CUPS_SERVERBIN}/backend
        RENAME quillet PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${QUILLET_CUPS_SERVERBIN}/backend/quillet\"
                  RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR \"cannot strip the backend\")
  endif()
endif()")
set(QUILLET_PACKAGED_PRINTER_FILES "quillet-backend=${QUILLET_CUPS_SERVERBIN}/backend/quillet")
# The printer's own filters: add each one's target here.
foreach(filter quillet-texttopdf quillet-imagetopdf)
  if(TARGET ${filter})
    install(TARGETS ${filter} RUNTIME DESTINATION ${QUILLET_CUPS_SERVERBIN}/filter)
    list(APPEND QUILLET_PACKAGED_PRINTER_FILES "${filter}=${QUILLET_CUPS_SERVERBIN}/filter/${filter}")
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/printer/ppd/quillet.types DESTINATION ${QUILLET_CUPS_TYPES_DIR})
list(APPEND QUILLET_PACKAGED_PRINTER_FILES "quillet.types=${QUILLET_CUPS_TYPES_DIR}/quillet.types")
install(TARGETS quillet_driver quillet_layout LIBRARY DESTINATION ${QUILLET_FULL_DRIVERDIR})
list(APPEND QUILLET_PACKAGED_PRINTER_FILES
     "libquillet-driver.so=${QUILLET_FULL_DRIVERDIR}/libquillet-driver.so"
     "libquillet-layout.so=${QUILLET_FULL_DRIVERDIR}/libquillet-layout.so")
set(QUILLET_DRIVER_FILE ${QUILLET_FULL_DRIVERDIR}/libquillet-driver.so)
configure_file(${PROJECT_SOURCE_DIR}/printer/ppd/corvane-pdf.ppd.in
               ${CMAKE_BINARY_DIR}/packaging/ppd/corvane-pdf.ppd @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ppd/corvane-pdf.ppd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ppd/quillet)

# Beside the installer, its PPD template and a relative link to each of the files above, which
# keeps the build tree's layout (and an unpacked tree under another root whole).
install(TARGETS quillet_install RUNTIME DESTINATION ${QUILLET_INSTALL_PRINTERDIR})
# The launch path's HTML printer, where the module's shell finds it.
install(TARGETS quillet-render RUNTIME DESTINATION ${QUILLET_INSTALL_PRINTERDIR})
install(FILES ${CMAKE_BINARY_DIR}/bin/PDFConverter/corvane-pdf.ppd
        DESTINATION ${QUILLET_INSTALL_PRINTERDIR})
foreach(pair IN LISTS QUILLET_PACKAGED_PRINTER_FILES)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(RELATIVE_PATH link_target ${QUILLET_FULL_PRINTERDIR} ${target})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/printer-links)
  file(CREATE_LINK ${link_target} ${CMAKE_BINARY_DIR}/packaging/printer-links/${name} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/printer-links/${name}
          DESTINATION ${QUILLET_INSTALL_PRINTERDIR})
endforeach()

# pkg-config's quillet-host, beside the CMake package that host/CMakeLists.txt installs.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QUILLET_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QUILLET_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgconfig/quillet-host.pc.in
               ${CMAKE_BINARY_DIR}/packaging/quillet-host.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillet-host.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Manual pages, with the installed paths filled in, compressed as man(1) and Debian expect.
set(QUILLET_MAN_MODULE ${QUILLET_FULL_MODULEDIR}/QuilletModule)
set(QUILLET_MAN_INSTALLER ${QUILLET_FULL_PRINTERDIR}/install)
set(QUILLET_MAN_PRINTER_DIR ${QUILLET_FULL_PRINTERDIR})
set(QUILLET_MAN_DRIVER_DIR ${QUILLET_FULL_DRIVERDIR})
set(QUILLET_MAN_SYSTEMD_UNITDIR ${QUILLET_FULL_SYSTEMD_UNITDIR})
set(QUILLET_MAN_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillet)
set(QUILLET_MAN_PAGES)
foreach(page quillet-convert.1 quillet-worker.1 QuilletModule.8)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${CMAKE_BINARY_DIR}/packaging/${page}
                 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.gz
                     COMMAND gzip -9 -n -f -k ${page}
                     DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page}
                     WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging VERBATIM)
  list(APPEND QUILLET_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(quillet_man_pages ALL DEPENDS ${QUILLET_MAN_PAGES})

# The worker's systemd unit, an instance a queue. Where the system's own units are for /usr (on
# Debian 12 /lib/systemd/system, which lintian asks for), under the prefix otherwise.
set(QUILLET_WORKER_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/quillet-worker)
set(QUILLET_WORKER_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillet)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quillet-worker@.service.in
               ${CMAKE_BINARY_DIR}/packaging/quillet-worker@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillet-worker@.service
        DESTINATION ${QUILLET_FULL_SYSTEMD_UNITDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/quillet-convert
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The Debian package: everything above, under the prefix the build was configured for.
set(QUILLET_DEFAULT_PRINTER_NAME "Corvane PDF Printer")
set(QUILLET_PACKAGE_MAINTAINER "Quillet maintainers <maintainers@quillet.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The three packages, as a distribution ships a library and its tools (CPack components):
#   quillet               (component Unspecified) the programs, the printer's files, manual pages
#   libquillet-host1      (component library)     libquillet-host.so.1
#   libquillet-host-dev   (component development) headers, the static library and the .so link,
#                                                 pkg-config's file, the CMake package
set(QUILLET_PACKAGE_COMPONENTS Unspecified library development)
set(QUILLET_PACKAGE_NAMES quillet libquillet-host1 libquillet-host-dev)

# Each package's licence and history, where Debian keeps them for every package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian.gz
                   COMMAND gzip -9 -n -f -k changelog.Debian
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/debian VERBATIM)
add_custom_target(quillet_changelog ALL
                  DEPENDS ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian.gz)
foreach(component package IN ZIP_LISTS QUILLET_PACKAGE_COMPONENTS QUILLET_PACKAGE_NAMES)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quillet)
# The library packages' overrides: built outside Debian's archive, no bug to close either.
foreach(component package IN ZIP_LISTS QUILLET_PACKAGE_COMPONENTS QUILLET_PACKAGE_NAMES)
  if(package STREQUAL "quillet")
    continue()
  endif()
  set(overrides "${package}: initial-upload-closes-no-bugs [usr/share/doc/${package}/changelog.Debian.gz:1]\n")
  if(component STREQUAL "library")
    # CPack writes scripts that call ldconfig for a package holding a shared library unless the
    # package brings its own; these do nothing, as the ldconfig trigger does the work.
    string(APPEND overrides "# The package's scripts stand in for CPack's ldconfig calls; its trigger runs ldconfig.\n"
           "${package}: maintainer-script-empty [postinst]\n"
           "${package}: maintainer-script-empty [postrm]\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/debian/${package}.lintian-overrides "${overrides}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component})
endforeach()
# The shared library's package: the dynamic linker's cache through dpkg's ldconfig trigger, and
# maintainer scripts of its own so that CPack writes none that call ldconfig itself.
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/library-maintscript
                 ${CMAKE_BINARY_DIR}/packaging/debian/library/${script} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/library-triggers
               ${CMAKE_BINARY_DIR}/packaging/debian/library/triggers COPYONLY)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in
                 ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VENDOR Quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLET_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLET_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries each package's binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(QUILLET_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
foreach(component package IN ZIP_LISTS QUILLET_PACKAGE_COMPONENTS QUILLET_PACKAGE_NAMES)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()

# The extended descriptions, in lines of the control file's width (CPack puts the summary before
# each and a blank before each line).
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION text)
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION
    "converts documents to PDF through a virtual PDF printer
QuilletModule turns one document into a PDF by printing it to a virtual PDF
printer, a CUPS queue with its own driver and backend. The package holds the
module, the printer's installer, backend and driver, and the quillet-convert
command.")
# The print system the printer lives in: the scheduler, lpadmin and friends, and the filters
# that turn jobs into PDFs.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "cups-daemon, cups-client, cups-filters")
# gdk-pixbuf's loader for WebP, which the picture filter reads WebP with.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "webp-pixbuf-loader")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SUGGESTS "poppler-utils")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/debian/postinst
                                                   ${CMAKE_BINARY_DIR}/packaging/debian/prerm
                                                   ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "library to run Quillet conversions from a program
The host's side of a Quillet conversion: the library hands one document to
QuilletModule through a shared-memory region, follows its progress and tells
how the run ended. This package holds the shared library.")
# The library starts the module, which this package does not hold.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "quillet (= ${QUILLET_DEB_VERSION})")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/debian/library/postinst
                                               ${CMAKE_BINARY_DIR}/packaging/debian/library/postrm
                                               ${CMAKE_BINARY_DIR}/packaging/debian/library/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "library to run Quillet conversions from a program (development files)
The host's side of a Quillet conversion: the library hands one document to
QuilletModule through a shared-memory region, follows its progress and tells
how the run ended. This package holds the C++ headers, the static library,
the pkg-config file (quillet-host) and the CMake package
(find_package(quillet-host)).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libquillet-host1 (= ${QUILLET_DEB_VERSION}), uuid-dev, libqpdf-dev")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
include(CPack)
