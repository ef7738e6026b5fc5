# The tools under allocation failure (tests/allocfail): an executable of its
# own, whose allocator fails a chosen allocation on demand.
file(GLOB ZMR_TOOLS_ALLOCFAIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/allocfail/*.cpp)
add_executable(test_tools_allocfail ${ZMR_TOOLS_ALLOCFAIL_SOURCES})
target_link_libraries(test_tools_allocfail PRIVATE zmr_allocfail)
gtest_discover_tests(test_tools_allocfail DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "tools" TIMEOUT 300)

# The base64 tests once more with the codec kept to its scalar path, which
# the AVX2 path otherwise hides on a processor that has it. (The test
# executable is made after this file; add_test finds it by name.)
add_test(NAME base64_scalar_path COMMAND test_tools --gtest_filter=Base64*)
set_tests_properties(base64_scalar_path PROPERTIES LABELS tools ENVIRONMENT ZMR_BASE64=scalar TIMEOUT 300)

# Encoding lets no branch or address depend on the bytes encoded, checked
# by memcheck where valgrind is at hand (not in a sanitizer tree).
find_program(ZMR_VALGRIND valgrind)
find_path(ZMR_VALGRIND_INCLUDE valgrind/memcheck.h)
if(ZMR_VALGRIND AND ZMR_VALGRIND_INCLUDE AND NOT ZMR_SANITIZE)
  add_executable(base64_constanttime ${CMAKE_CURRENT_LIST_DIR}/base64_constanttime.cpp)
  target_include_directories(base64_constanttime PRIVATE ${ZMR_VALGRIND_INCLUDE})
  target_link_libraries(base64_constanttime PRIVATE zmr_internal)
  add_test(NAME base64_encoding_constant_time COMMAND ${ZMR_VALGRIND} --tool=memcheck --error-exitcode=1 -q
    $<TARGET_FILE:base64_constanttime>)
  set_tests_properties(base64_encoding_constant_time PROPERTIES LABELS tools TIMEOUT 300)
endif()
