# The Debian package (cpack -G DEB, from a build configured with CMAKE_INSTALL_PREFIX=/usr so
# that GNUInstallDirs puts the libraries in /usr/lib/<triplet>). check-deb.sh builds, installs,
# runs, removes and lints it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quindle)
set(CPACK_PACKAGE_VENDOR "${QUINDLE_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUINDLE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice degradation effect: library, command line and LV2 plugin")
# The extended description only (CPack puts the summary first and indents every line); an empty
# line is a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quindle makes a clean voice sound as if it came through a
poor microphone and a poor connection: drive, a nasal honk, a narrow
band, hum, static, dropouts, pops, clock jitter, bitcrushing and a
chattering gate.

This package holds the effect's library (libquindle.so.1 and its
seeded sibling), the C header, pkg-config and CMake files, the instance
loader, the quindle command-line renderer with its presets and man
pages, and the LV2 plugins.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUINDLE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies from the binaries' needs (dpkg-shlibdeps). The shlibs file and the ldconfig
# trigger are written here: CPack's own would list the bundle's private copy of the seeded
# library a second time and call ldconfig from maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_control ${CMAKE_CURRENT_BINARY_DIR}/deb-control)
file(WRITE ${_control}/shlibs
  "libquindle ${PROJECT_VERSION_MAJOR} quindle (>= ${PROJECT_VERSION})\n"
  "libquindle-seeded ${PROJECT_VERSION_MAJOR} quindle (>= ${PROJECT_VERSION})\n")
file(WRITE ${_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_control}/shlibs ${_control}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
