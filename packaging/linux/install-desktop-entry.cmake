# Runs at install time, so that --prefix and DESTDIR given to `cmake --install`
# land in the entry: a desktop entry is only useful with the path the program
# really has after installation.
#
# In: TW_DESKTOP_TEMPLATE (template path), TW_BIN_DIR (relative to the prefix),
#     CMAKE_INSTALL_PREFIX, optional DESTDIR in the environment.

set(_tw_program "${CMAKE_INSTALL_PREFIX}/${TW_BIN_DIR}/tarnwick")
if(NOT IS_ABSOLUTE "${_tw_program}")
  message(FATAL_ERROR "The desktop entry needs an absolute install prefix, got \"${CMAKE_INSTALL_PREFIX}\"")
endif()
if(_tw_program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix contains a control character, which a desktop entry cannot hold: \"${CMAKE_INSTALL_PREFIX}\"")
endif()

# Exec is parsed twice by the launcher: first as a string value (backslash
# escapes), then as a command line (double quotes, with \" \` \$ \\ inside).
# A prefix with a space or quote must still start exactly this program.
string(REPLACE "\\" "\\\\" _tw_arg "${_tw_program}")
string(REPLACE "\"" "\\\"" _tw_arg "${_tw_arg}")
string(REPLACE "`" "\\`" _tw_arg "${_tw_arg}")
string(REPLACE "$" "\\$" _tw_arg "${_tw_arg}")
string(REPLACE "%" "%%" _tw_arg "${_tw_arg}")
set(_tw_arg "\"${_tw_arg}\"")
string(REPLACE "\\" "\\\\" TW_DESKTOP_EXEC "${_tw_arg}")

# TryExec is a plain string value, not a command line.
string(REPLACE "\\" "\\\\" TW_DESKTOP_TRYEXEC "${_tw_program}")

set(_tw_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/org.tarnwick.app.desktop")
configure_file("${TW_DESKTOP_TEMPLATE}" "${_tw_dest}" @ONLY NEWLINE_STYLE UNIX)
message(STATUS "Installing: ${_tw_dest}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_tw_dest}")
