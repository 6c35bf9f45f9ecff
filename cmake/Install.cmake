# Version, run-time data files, install rules (GNU layout) and the Debian package
# (`cpack -G DEB` in the build folder). Included once, after the programs are defined.

# ---- version: `vornik --version` and `vornik-cli --version` print project(VERSION) --------------
target_compile_definitions(vornik-cli PRIVATE VORNIK_VERSION="${PROJECT_VERSION}")
if(TARGET vornik)
  target_compile_definitions(vornik PRIVATE VORNIK_VERSION="${PROJECT_VERSION}")
endif()
