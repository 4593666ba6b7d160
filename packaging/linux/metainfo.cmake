# Writes the AppStream metainfo from the settings, so that what a software
# centre shows (name, identifier, version) is what the program was built as.
#
# In: TW_SETTINGS (the settings file), TW_TEMPLATE, TW_OUT, TW_VERSION (empty
#     keeps the settings' version), TW_RELEASE_BASE_URL.
# The release date is the day of the build (SOURCE_DATE_EPOCH when set).

file(READ "${TW_SETTINGS}" _tw_json)
string(JSON TW_NAME GET "${_tw_json}" productName)
string(JSON TW_ID GET "${_tw_json}" identifier)
if(TW_VERSION STREQUAL "")
  string(JSON TW_VERSION GET "${_tw_json}" version)
endif()
set(TW_SUMMARY "The ${TW_NAME} web application on the desktop")
string(REGEX REPLACE "/+$" "" _tw_base "${TW_RELEASE_BASE_URL}")
set(TW_SCREENSHOT "${_tw_base}/screenshots/main.png")
string(TIMESTAMP TW_DATE "%Y-%m-%d" UTC)

# Everything taken from outside goes into XML text or attributes.
foreach(_tw_var TW_NAME TW_ID TW_VERSION TW_SUMMARY TW_SCREENSHOT)
  string(REPLACE "&" "&amp;" _tw_v "${${_tw_var}}")
  string(REPLACE "<" "&lt;" _tw_v "${_tw_v}")
  string(REPLACE ">" "&gt;" _tw_v "${_tw_v}")
  string(REPLACE "\"" "&quot;" _tw_v "${_tw_v}")
  set(${_tw_var} "${_tw_v}")
endforeach()
configure_file("${TW_TEMPLATE}" "${TW_OUT}" @ONLY NEWLINE_STYLE UNIX)
