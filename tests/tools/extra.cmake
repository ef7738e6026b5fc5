# The tools under allocation failure (tests/allocfail): an executable of its
# own, whose allocator fails a chosen allocation on demand.
file(GLOB ZMR_TOOLS_ALLOCFAIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/allocfail/*.cpp)
add_executable(test_tools_allocfail ${ZMR_TOOLS_ALLOCFAIL_SOURCES})
target_link_libraries(test_tools_allocfail PRIVATE zmr_allocfail)
gtest_discover_tests(test_tools_allocfail DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "tools" TIMEOUT 300)
