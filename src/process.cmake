# Child processes, their exit status and UTF-8 repair of what they print:
# library tw_process, shared by server supervision and the updater.
add_library(tw_process STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_status_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_text.cpp
)
if(APPLE)
  target_sources(tw_process PRIVATE ${CMAKE_CURRENT_LIST_DIR}/child_streams_macos.cpp)
else()
  target_sources(tw_process PRIVATE ${CMAKE_CURRENT_LIST_DIR}/child_streams_linux.cpp)
endif()
target_link_libraries(tw_process PUBLIC tw_common)
