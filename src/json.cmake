# JSON from outside, read within bounds and handled without recursion:
# library tw_json, shared by the window shell and the update mechanism.
add_library(tw_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_tree.cpp)
target_link_libraries(tw_json PUBLIC tw_common nlohmann_json::nlohmann_json)
