# Command line of the launcher.
qv_add_test(tovrin_commandline_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/commandline_test.cpp
    LIBS tovrin_core
    LOCKS registry)
