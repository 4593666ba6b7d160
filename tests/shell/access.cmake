# The access decision against the real compiled-in configuration.
add_executable(access_test ${CMAKE_CURRENT_LIST_DIR}/access_test.cpp)
target_link_libraries(access_test PRIVATE tw_access GTest::gtest_main)
gtest_discover_tests(access_test TEST_PREFIX access. DISCOVERY_TIMEOUT 30)
