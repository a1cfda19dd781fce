# Crash handler and the launcher's registry and path helpers.
qv_add_test(tovrin_crash_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS tovrin_core
    LOCKS registry)
