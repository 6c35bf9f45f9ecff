# Version, run-time data files, install rules (GNU layout) and the Debian package
# (`cpack -G DEB` in the build folder). Included once, after the programs are defined.
include(GNUInstallDirs)

# ---- version: `vornik --version` and `vornik-cli --version` print project(VERSION) --------------
target_compile_definitions(vornik-cli PRIVATE VORNIK_VERSION="${PROJECT_VERSION}")
if(TARGET vornik)
  target_compile_definitions(vornik PRIVATE VORNIK_VERSION="${PROJECT_VERSION}")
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
target_compile_definitions(vornik_core PRIVATE
  VORNIK_DATADIR="${CMAKE_INSTALL_FULL_DATADIR}/vornik"
  VORNIK_DATADIR_FROM_BINDIR="${VORNIK_DATADIR_FROM_BINDIR}")
