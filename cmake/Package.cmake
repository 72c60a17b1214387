# The Debian package. `cmake --build <dir> --target package` (or `cpack` in the build folder)
# turns every install() rule of the project into pell-x2-upgrader_<version>_<arch>.deb; the
# demo, the simulator and the tests have no install rules and so never get in. Build it from a
# Release build; scripts/package.sh builds it, checks it, installs it and removes it again.

set(PELL_PACKAGE_NAME pell-x2-upgrader)

# The project has no web home and no mail address of its own yet. Both land in the package's
# metadata and in the AppStream file (the screenshot is looked up under the URL); set them when
# there are real ones.
set(PELL_PACKAGE_MAINTAINER "Pell x2 firmware upgrader maintainers <maintainers@pellx2.example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
set(PELL_PROJECT_URL "https://pellx2.example.org/upgrader"
    CACHE STRING "Home page of the project; its screenshot is <url>/screenshot.png")
set(PELL_APPSTREAM_ID org.example.pellx2.upgrader)

# The day of this build stands for the release's date (honours SOURCE_DATE_EPOCH).
string(TIMESTAMP PELL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP pell_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# ---- files that go with every install ----

# The licence, in Debian's machine-readable copyright format, made from LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE pell_license_lines)
set(pell_copyright_holder "")
set(pell_license_text "")
foreach(line IN LISTS pell_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(pell_copyright_holder "${CMAKE_MATCH_1}")
  elseif(pell_copyright_holder)
    if(line STREQUAL "")
      string(APPEND pell_license_text " .\n")
    else()
      string(APPEND pell_license_text " ${line}\n")
    endif()
  endif()
endforeach()
if(NOT pell_copyright_holder)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
string(REGEX REPLACE "^ \\.\n" "" pell_license_text "${pell_license_text}")
string(REGEX REPLACE "\n$" "" pell_license_text "${pell_license_text}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
               ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PELL_PACKAGE_NAME})

# ---- the package ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PELL_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The Pell x2 firmware upgrader authors")
set(CPACK_PACKAGE_CONTACT "${PELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrader for the Pell x2 USB remote")
# The extended description, wrapped for an 80-column terminal; an empty line parts paragraphs.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Upgrades the firmware of the Pell x2 USB remote through its HID interface.\n"
    "The window follows the remote as it is plugged in and out and shows its\n"
    "firmware version. An upgrade reboots the remote into its bootloader when\n"
    "needed, writes the image while a progress bar advances, has the bootloader\n"
    "verify it and starts the new firmware.\n"
    "\n"
    "pell-x2-upgrade does the same from the command line, for one remote or for\n"
    "several at once, with a JSON report for scripts.\n"
    "\n"
    "A udev rule gives the user at the seat access to the remote in both of its\n"
    "modes, application firmware and bootloader, so no administrator rights are\n"
    "needed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the libraries that the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's own finishing touches, applied to the staging tree just before it is packed: manual
# pages compressed, and a changelog.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(CPACK_PELL_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
set(CPACK_PELL_DOC_DIR share/doc/${PELL_PACKAGE_NAME})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianStaging.cmake)

include(CPack)
