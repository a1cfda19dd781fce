# Process creation: a launcher-like probe program and the tests.
add_executable(tovrin_process_probe ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
target_link_libraries(tovrin_process_probe PRIVATE tovrin_core)
qv_warnings(tovrin_process_probe)

qv_add_test(tovrin_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    LIBS tovrin_core
    DEPENDS tovrin_process_probe
    LOCKS registry)
