# What an install puts where, in two components that become the two Debian packages:
#   cli  the command line, its manual page, the udev rule, bash and zsh completion
#   gui  the window, its manual page, the desktop entry, the icon, the AppStream file
# The demos, the simulator and the tests have no install rules and so never get in.

set(PELL_CLI_PACKAGE pell-x2-upgrade)
set(PELL_GUI_PACKAGE pell-x2-upgrader)
set(pell_generated ${PROJECT_BINARY_DIR}/packaging)
find_program(GZIP gzip REQUIRED)

# ---- files made from templates: dates and version filled in, compressed where Debian wants ----

configure_file(${PROJECT_SOURCE_DIR}/packaging/man/pell-x2-upgrade.1.in
               ${pell_generated}/pell-x2-upgrade.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/man/pell-x2-upgrader.1.in
               ${pell_generated}/pell-x2-upgrader.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/pell-x2-upgrader.metainfo.xml.in
               ${pell_generated}/${PELL_APPSTREAM_ID}.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${pell_generated}/changelog @ONLY)

# gzip -n leaves the name and time out, so the same input gives the same bytes.
set(pell_compressed "")
foreach(file pell-x2-upgrade.1 pell-x2-upgrader.1 changelog)
  add_custom_command(
    OUTPUT ${pell_generated}/${file}.gz
    COMMAND ${GZIP} -9 -n -k -f ${pell_generated}/${file}
    DEPENDS ${pell_generated}/${file}
    COMMENT "Compressing ${file}"
    VERBATIM)
  list(APPEND pell_compressed ${pell_generated}/${file}.gz)
endforeach()
add_custom_target(pell_package_files ALL DEPENDS ${pell_compressed})
# Whoever builds a program can install it: its page is made with it.
add_dependencies(pell-x2-upgrade pell_package_files)
if(TARGET pell-x2-upgrader)
  add_dependencies(pell-x2-upgrader pell_package_files)
endif()

# The licence in Debian's machine-readable copyright format, made from LICENSE.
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
               ${pell_generated}/copyright @ONLY)

# Every package carries the licence and the changelog in its own documentation folder.
foreach(component cli gui)
  string(TOUPPER ${component} upper)
  install(FILES ${pell_generated}/copyright ${pell_generated}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PELL_${upper}_PACKAGE}
          COMPONENT ${component})
endforeach()

# ---- the command line ----

install(TARGETS pell-x2-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${pell_generated}/pell-x2-upgrade.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)

# Where each shell looks for the completion of a command: bash-completion loads
# share/bash-completion/completions/<command> on first use; Debian's zsh searches
# share/zsh/vendor-completions.
set(PELL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    CACHE STRING "Where the zsh completion goes (a folder on zsh's fpath)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/pell-x2-upgrade.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME pell-x2-upgrade COMPONENT cli)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_pell-x2-upgrade
        DESTINATION ${PELL_ZSH_COMPLETION_DIR} COMPONENT cli)

# udev reads rules from /etc/udev/rules.d and /usr/lib/udev/rules.d only. Unless
# PELL_UDEV_RULES_DIR says otherwise, the rule goes to /etc/udev/rules.d for a /usr/local install
# and to lib/udev/rules.d inside any other prefix; the choice is made at install time, so
# `cmake --install --prefix` and the package's /usr are followed too.
set(PELL_UDEV_RULES_DIR "" CACHE STRING "Where the udev rule goes (empty: from the install prefix)")
set(pell_udev_rule ${PROJECT_SOURCE_DIR}/packaging/70-pell-x2.rules)
if(PELL_UDEV_RULES_DIR)
  install(FILES ${pell_udev_rule} DESTINATION ${PELL_UDEV_RULES_DIR} COMPONENT cli)
else()
  install(CODE "set(pell_udev_rule \"${pell_udev_rule}\")" COMPONENT cli)
  install(CODE [[
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
      set(pell_udev_dir /etc/udev/rules.d)
    else()
      set(pell_udev_dir "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
    endif()
    file(INSTALL DESTINATION "${pell_udev_dir}" TYPE FILE FILES "${pell_udev_rule}")
  ]] COMPONENT cli)
endif()

# ---- the window ----

if(NOT TARGET pell-x2-upgrader)
  return()
endif()

install(TARGETS pell-x2-upgrader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
install(FILES ${pell_generated}/pell-x2-upgrader.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pell-x2-upgrader.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pell-x2-upgrader.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
# The AppStream description for software centres, named after its component id.
install(FILES ${pell_generated}/${PELL_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
