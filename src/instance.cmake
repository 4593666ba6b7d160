# One instance per account: the private runtime folder, the instance lock and
# the hand-over socket between a later start and the running instance.
add_library(tw_instance STATIC
  ${CMAKE_CURRENT_LIST_DIR}/runtime_folder_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handover_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handover_server_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handover_client_posix.cpp)
target_link_libraries(tw_instance PUBLIC tw_common tw_process Threads::Threads)
