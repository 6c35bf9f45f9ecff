# Version, run-time data files, install rules (GNU layout) and the Debian package
# (`cpack -G DEB` in the build folder). Included once, after the programs are defined.
include(GNUInstallDirs)

# ---- version: `vornik --version`, `vornik-cli --version` and the About box print VORNIK_VERSION ---
target_compile_definitions(vornik-cli PRIVATE VORNIK_VERSION="${VORNIK_VERSION}")
if(TARGET vornik_app)
  # The About box is in the library; the window program's main() links it.
  target_compile_definitions(vornik_app PUBLIC VORNIK_VERSION="${VORNIK_VERSION}")
endif()

# ---- data files the window finds at run time (FindDataFile in device/DeviceQuery.h) ------------
set(VORNIK_DATA_FILES
  ${PROJECT_SOURCE_DIR}/resources/PATTERNS.TXT
  ${PROJECT_SOURCE_DIR}/diagnose/VornikHlp.html
)
# The build folder keeps a copy beside the programs, so a run from there finds what an installed
# program finds.
foreach(file IN LISTS VORNIK_DATA_FILES)
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${PROJECT_BINARY_DIR}/share/vornik/${name} COPYONLY)
endforeach()
# Looked up relative to the program first, so a package (prefix /usr) or a moved prefix finds
# its own files; the configured folder is the last resort.
file(RELATIVE_PATH VORNIK_DATADIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/vornik)
target_compile_definitions(vornik_device PRIVATE
  VORNIK_DATADIR="${CMAKE_INSTALL_FULL_DATADIR}/vornik"
  VORNIK_DATADIR_FROM_BINDIR="${VORNIK_DATADIR_FROM_BINDIR}")

# ---- the chart module of `vornik-cli speed --html` (speed/SpeedChartModule.h) -----------------
# A private library folder: nothing but vornik-cli opens it, by its path relative to the program.
set(VORNIK_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/vornik)
file(RELATIVE_PATH VORNIK_MODULEDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/vornik)
target_compile_definitions(vornik-cli PRIVATE VORNIK_CHART_MODULE_FROM_BINDIR="${VORNIK_MODULEDIR_FROM_BINDIR}")

# ---- manual pages, compressed as Debian ships them ---------------------------------------------
set(VORNIK_MAN_PAGES vornik-cli)
if(TARGET vornik)
  list(APPEND VORNIK_MAN_PAGES vornik)
endif()
set(VORNIK_MAN_FILES)
foreach(page IN LISTS VORNIK_MAN_PAGES)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1
    COMMAND gzip -9 -n -f ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND VORNIK_MAN_FILES ${out})
endforeach()
add_custom_target(vornik_man ALL DEPENDS ${VORNIK_MAN_FILES})

# ---- install rules ------------------------------------------------------------------------------
install(TARGETS vornik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VORNIK_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vornik_speed_chart_module)
  install(TARGETS vornik_speed_chart_module LIBRARY DESTINATION ${VORNIK_MODULEDIR})
endif()
if(TARGET vornik_certificate_module)
  install(TARGETS vornik_certificate_module LIBRARY DESTINATION ${VORNIK_MODULEDIR})
endif()
if(TARGET vornik)
  install(TARGETS vornik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VORNIK_DATA_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/vornik)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/vornik.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/vornik.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/org.vornik.vornik.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# ---- checks of the installed files --------------------------------------------------------------
if(VORNIK_BUILD_TESTS)
  if(TARGET vornik)
    add_test(NAME install.first_start
             COMMAND ${PROJECT_SOURCE_DIR}/tests/install/first-start.sh ${PROJECT_BINARY_DIR}
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:vornik> ${VORNIK_MODULEDIR})
    set_tests_properties(install.first_start PROPERTIES TIMEOUT 300 LABELS page)
  endif()
  find_program(APPSTREAMCLI appstreamcli)
  if(APPSTREAMCLI)
    add_test(NAME metainfo.validate
             COMMAND ${APPSTREAMCLI} validate --no-net --explain
                     ${PROJECT_SOURCE_DIR}/resources/org.vornik.vornik.metainfo.xml)
    set_tests_properties(metainfo.validate PROPERTIES LABELS unit)
  endif()
endif()

# ---- Debian package -----------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornik)
set(CPACK_PACKAGE_VERSION ${VORNIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Vornik")
set(CPACK_PACKAGE_CONTACT "Vornik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check flash cards and USB drives through the raw block device")
set(CPACK_PACKAGE_DESCRIPTION
  "Vornik tests removable flash media on the whole disk: a destructive surface test, read and \
write speed per packet size and per MiB, a hex view and editor of the raw disk, a technical \
report, and recovery of JPEG photos. vornik-cli runs the same engines without a display.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# Shared libraries through dpkg-shlibdeps; the programs run sfdisk (fdisk), mkfs.fat (dosfstools)
# and mtools for formatting and for the demo card.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fdisk, dosfstools, mtools, util-linux")
# The window hands the manual and previews to the desktop through xdg-open; without it, it says so.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
