# The Debian packages. `cmake --build <dir> --target package` (or `cpack` in the build folder)
# turns the install rules of cmake/Install.cmake into two packages from one source:
#   pell-x2-upgrade_<version>_<arch>.deb   the command line: Qt Core, hidapi and libudev only
#   pell-x2-upgrader_<version>_<arch>.deb  the window; it depends on the first for the udev rule
# Build them from a Release build; scripts/package.sh builds, checks, installs and removes them.

# The project has no web home and no mail address of its own yet. Both land in the packages'
# metadata and in the AppStream file (the screenshot is looked up under the URL); set them when
# there are real ones.
set(PELL_PACKAGE_MAINTAINER "Pell x2 firmware upgrader maintainers <maintainers@pellx2.example.org>"
    CACHE STRING "Maintainer field of the Debian packages: Name <address>")
set(PELL_PROJECT_URL "https://pellx2.example.org/upgrader"
    CACHE STRING "Home page of the project; its screenshot is <url>/screenshot.png")
set(PELL_CHANGELOG_DISTRIBUTION bookworm
    CACHE STRING "The distribution that the packages' changelog names")
set(PELL_APPSTREAM_ID org.example.pellx2.upgrader)
set(PELL_SOURCE_PACKAGE pell-x2-upgrader)

include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
if(TARGET pell-x2-upgrade)
  include(${CMAKE_CURRENT_LIST_DIR}/Install.cmake)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PELL_SOURCE_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The Pell x2 firmware upgrader authors")
set(CPACK_PACKAGE_CONTACT "${PELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Without the window (-DPELL_BUILD_GUI=OFF) only the command line's package.
if(TARGET pell-x2-upgrader)
  set(CPACK_COMPONENTS_ALL cli gui)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PELL_SOURCE_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELL_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the libraries that the binaries link, as dpkg-shlibdeps finds them
# (libsqlite3-0 for the upgrade history among them); named here as well, so that a build whose
# dpkg-shlibdeps misses it still says so.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libsqlite3-0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The extended descriptions, wrapped for an 80-column terminal; an empty line parts paragraphs.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${PELL_CLI_PACKAGE})
string(CONCAT CPACK_DEBIAN_CLI_DESCRIPTION
    "firmware upgrader for the Pell x2 USB remote, command line\n"
    "pell-x2-upgrade upgrades the firmware of the Pell x2 USB remote through its\n"
    "HID interface: it reboots the remote into its bootloader when needed, writes\n"
    "the image, has the bootloader verify it and starts the new firmware. It\n"
    "lists the remotes on the bus, upgrades one or several at once, waits for a\n"
    "remote to be plugged in, runs a production station that upgrades each remote\n"
    "as it arrives, and writes JSON reports for scripts. It needs no display.\n"
    "\n"
    "A udev rule gives the user at the seat access to the remote in both of its\n"
    "modes, application firmware and bootloader, so no administrator rights are\n"
    "needed. bash and zsh complete its commands, options and devices.")
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${PELL_GUI_PACKAGE})
string(CONCAT CPACK_DEBIAN_GUI_DESCRIPTION
    "firmware upgrader for the Pell x2 USB remote, window\n"
    "pell-x2-upgrader upgrades the firmware of the Pell x2 USB remote in a window.\n"
    "It follows the remote as it is plugged in and out and shows its firmware\n"
    "version. An upgrade reboots the remote into its bootloader when needed,\n"
    "writes the image while a progress bar advances, has the bootloader verify it\n"
    "and starts the new firmware.\n"
    "\n"
    "The udev rule that gives access to the remote comes with pell-x2-upgrade.")
# The rule lives in the command line's package; the window needs it as it is.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "${PELL_CLI_PACKAGE} (= ${PROJECT_VERSION}), libsqlite3-0")

# Reproducible packages: CPack stamps its archives with SOURCE_DATE_EPOCH from its own
# environment, which this file, read by the cpack process, sets to the build's moment; the
# files' own times are clamped to it just before the packing.
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake.in
               ${PROJECT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
set(CPACK_PELL_SOURCE_DATE_EPOCH ${PELL_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ClampTimes.cmake)

include(CPack)
