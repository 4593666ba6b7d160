# The program `tarnwick`: the entry (main.cpp) on top of library tw_app, which
# holds the start-up hook, the run-event callback, the page commands and the
# window size rule so that tests can drive them without the entry.
add_library(tw_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_quote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/our_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_size.cpp)
target_link_libraries(tw_app PUBLIC tw_common tw_shell tw_sidecar PkgConfig::CURL)

# tw_update_plugin is defined in update/, read after this file; a target
# name is resolved when the build is generated, so order does not matter.
add_executable(tarnwick ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tarnwick PRIVATE tw_app tw_instance tw_config tw_update_plugin)
set_target_properties(tarnwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARNWICK_BIN_DIR})
