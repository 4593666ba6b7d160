# Loopback port probes: library tw_loopback, shared with tarnwick-server, which
# judges its own listening failures the same way.
add_library(tw_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_posix.cpp)
target_link_libraries(tw_loopback PUBLIC tw_common)

# Session server supervision: library tw_sidecar (sidecar.cpp, poison mutex, wait_for_server).
add_library(tw_sidecar STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sidecar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait_for_server.cpp
)
if(APPLE)
  target_sources(tw_sidecar PRIVATE ${CMAKE_CURRENT_LIST_DIR}/current_exe_macos.cpp)
else()
  target_sources(tw_sidecar PRIVATE ${CMAKE_CURRENT_LIST_DIR}/current_exe_linux.cpp)
endif()
target_link_libraries(tw_sidecar PUBLIC tw_common tw_loopback tw_process Threads::Threads)
