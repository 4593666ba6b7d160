# Install rules: the application folder and its desktop integration.
#
#   <prefix>/lib/tarnwick/tarnwick           the program
#   <prefix>/lib/tarnwick/tarnwick-server    the server, beside it, where its lookup looks first
#   <prefix>/bin/tarnwick                    relative symlink into the application folder
#   <prefix>/share/applications/org.tarnwick.app.desktop
#   <prefix>/share/icons/hicolor/{32x32,128x128,256x256}/apps/org.tarnwick.app.png
#   <prefix>/share/metainfo/org.tarnwick.app.metainfo.xml   AppStream, for software centres
#
# Configured with TARNWICK_SYSTEM_INSTALL=ON, for a system-wide install, also
# at fixed paths outside the prefix: the update helper (TARNWICK_UPDATE_HELPER)
# and its polkit action (TARNWICK_POLKIT_ACTIONS_DIR), which let an ordinary
# user's update ask an administrator to install an update of Tarnwick. A
# per-user install needs neither: its user may replace the folder.
#
# The application folder is what a release archive carries and what the updater
# replaces as a whole (the folder of the running executable), so nothing else may
# live in it. The symlink works because the server lookup starts from the path
# the kernel reports for the running executable, which has the link resolved.

set(TARNWICK_INSTALL_APPDIR "lib/tarnwick" CACHE STRING
    "Application folder under the install prefix, holding tarnwick and tarnwick-server")
set(TARNWICK_INSTALL_BINDIR "bin" CACHE STRING
    "Folder under the install prefix for the tarnwick command")
foreach(_tw_dir TARNWICK_INSTALL_APPDIR TARNWICK_INSTALL_BINDIR)
  if(IS_ABSOLUTE "${${_tw_dir}}" OR "${${_tw_dir}}" STREQUAL "")
    message(FATAL_ERROR "${_tw_dir} must be a folder relative to the install prefix")
  endif()
endforeach()

if(TARGET tarnwick)
  install(TARGETS tarnwick RUNTIME DESTINATION ${TARNWICK_INSTALL_APPDIR} COMPONENT app)
else()
  message(WARNING "No tarnwick target: the install leaves out the program")
endif()
# The settings name binaries/tarnwick-server as the shipped server; a build of
# the server in this tree takes its place.
if(TARGET tarnwick-server)
  install(TARGETS tarnwick-server RUNTIME DESTINATION ${TARNWICK_INSTALL_APPDIR} COMPONENT app)
elseif(EXISTS ${PROJECT_SOURCE_DIR}/binaries/tarnwick-server)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/binaries/tarnwick-server
          DESTINATION ${TARNWICK_INSTALL_APPDIR} COMPONENT app)
else()
  message(WARNING "No tarnwick-server target nor binaries/tarnwick-server: the install leaves out the server")
endif()

file(RELATIVE_PATH _tw_link_target
     /prefix/${TARNWICK_INSTALL_BINDIR} /prefix/${TARNWICK_INSTALL_APPDIR}/tarnwick)
install(CODE "
  set(_tw_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNWICK_INSTALL_BINDIR}/tarnwick\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNWICK_INSTALL_BINDIR}\")
  file(REMOVE \"\${_tw_link}\")
  file(CREATE_LINK \"${_tw_link_target}\" \"\${_tw_link}\" SYMBOLIC)
  message(STATUS \"Installing: \${_tw_link} -> ${_tw_link_target}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_tw_link}\")
" COMPONENT desktop)

# 128x128@2x is the 256-pixel image; hicolor has no @2x folders that every
# desktop reads, so it goes under 256x256.
foreach(_tw_icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET _tw_icon 0 _tw_icon_file)
  list(GET _tw_icon 1 _tw_icon_size)
  if(EXISTS ${PROJECT_SOURCE_DIR}/icons/${_tw_icon_file})
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${_tw_icon_file}
            DESTINATION share/icons/hicolor/${_tw_icon_size}/apps
            RENAME org.tarnwick.app.png COMPONENT desktop)
  else()
    message(WARNING "icons/${_tw_icon_file} is missing: the install leaves out that icon")
  endif()
endforeach()

install(CODE "
  set(TW_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/linux/org.tarnwick.app.desktop.in\")
  set(TW_BIN_DIR \"${TARNWICK_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/linux/install-desktop-entry.cmake\")
" COMPONENT desktop)

add_subdirectory(${PROJECT_SOURCE_DIR}/packaging ${PROJECT_BINARY_DIR}/packaging)
# Software centres read share/metainfo; the entry it names as its launchable
# is the desktop entry above.
install(FILES ${TW_METAINFO} DESTINATION share/metainfo COMPONENT desktop)

option(TARNWICK_SYSTEM_INSTALL
       "Install the update helper and its polkit action at their fixed paths (a system-wide install)" OFF)
if(TARNWICK_SYSTEM_INSTALL AND TARGET tarnwick-update-helper)
  get_filename_component(_tw_helper_dir "${TARNWICK_UPDATE_HELPER}" DIRECTORY)
  get_filename_component(_tw_helper_name "${TARNWICK_UPDATE_HELPER}" NAME)
  install(PROGRAMS $<TARGET_FILE:tarnwick-update-helper> DESTINATION ${_tw_helper_dir}
          RENAME ${_tw_helper_name} COMPONENT system)
  install(FILES ${TW_POLKIT_POLICY} DESTINATION ${TARNWICK_POLKIT_ACTIONS_DIR} COMPONENT system)
endif()
