# The program `tarnwick`: the entry (main.cpp) on top of library tw_app, which
# holds the start-up hook, the run-event callback, the page commands and the
# window size rule so that tests can drive them without the entry.
# Waits for the libraries it builds on, so a half-assembled tree still configures.
if(TARGET tw_sidecar AND TARGET tw_shell AND TARGET tw_config)
  add_library(tw_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/debug_quote.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_size.cpp)
  target_link_libraries(tw_app PUBLIC tw_common tw_shell tw_sidecar PkgConfig::CURL)

  add_executable(tarnwick ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(tarnwick PRIVATE tw_app tw_config)
  set_target_properties(tarnwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARNWICK_BIN_DIR})

  # The update plug-in is defined after this file is read (update/ comes
  # later), so it is linked once every directory has been processed.
  function(tw_app_link_updater)
    if(TARGET tw_update_plugin)
      target_link_libraries(tarnwick PRIVATE tw_update_plugin)
      target_compile_definitions(tarnwick PRIVATE TARNWICK_UPDATER_PLUGIN=1)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tw_app_link_updater)
endif()
