# Command line of the launcher.
qv_add_test(tovrin_commandline_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/commandline_test.cpp
    LIBS tovrin_core
    LOCKS registry)

# The same program under a double-byte code page (Wine takes it from LC_ALL).
add_test(NAME tovrin_commandline_test_cp932
    COMMAND tovrin_commandline_test --gtest_filter=ParseDoubleByte.*
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(tovrin_commandline_test_cp932 PROPERTIES
    ENVIRONMENT "LC_ALL=ja_JP.UTF-8"
    TIMEOUT 120
    RESOURCE_LOCK registry
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
