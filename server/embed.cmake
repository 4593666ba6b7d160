# Turns page files into a C++ header of std::string_view constants, byte for
# byte, so the sources stay ordinary HTML/CSS/JS files.
# Usage: cmake -DOUT=<header> -DNAMESPACE=<ns> -DFILES="<name>=<path>|..." -P embed.cmake
set(body "// Generated from server/assets by embed.cmake. Do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(entry IN LISTS FILES)
  string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "bad entry: ${entry}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  file(READ "${CMAKE_MATCH_2}" hex HEX)
  # 32 bytes per line, each written as \xNN: a literal that no content can end early.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "inline constexpr char ${name}_bytes[] =\n    \"${escaped}\";\n"
                    "inline constexpr std::string_view ${name}{${name}_bytes, sizeof(${name}_bytes) - 1};\n\n")
endforeach()
string(APPEND body "}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so an unchanged page does not rebuild its users.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
