# The access decision of the command bridge (pure; no GTK).
add_library(tw_access STATIC ${CMAKE_CURRENT_LIST_DIR}/access.cpp)
target_include_directories(tw_access PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_access PUBLIC tw_config PRIVATE PkgConfig::CURL)
