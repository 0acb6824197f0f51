# Installation and the Debian package: the four writers, fwtarget and fwbench in bin/, their manual pages
# in share/man/man1/.
include(GNUInstallDirs)

install(TARGETS ${FWRITER_DELIVERABLES} fwtarget fwbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_subdirectory(man)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fwriter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash memory writers for a target unit on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "fwriter13, fwriter12, fwriterk and hhwriter program the block-erase flash memory of a target
unit over an RS-232 line from a text-mode menu, build the 1-Mbyte write-data image from Intel HEX
files and read or compare the target's full checksum. fwtarget simulates the target on a
pseudo-terminal or a serial device. fwbench writes one job to several units at once, a writer for
each.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fwriter developers <fwriter@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The dependencies are those of the built programs, as dpkg-shlibdeps finds them (libc6,
# libstdc++6, libgcc-s1).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
