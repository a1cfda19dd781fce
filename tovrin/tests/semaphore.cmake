# Install semaphore: a launcher-like probe process and the tests.
add_executable(tovrin_semaphore_probe ${CMAKE_CURRENT_LIST_DIR}/semaphore_probe.cpp)
target_link_options(tovrin_semaphore_probe PRIVATE -municode)
target_link_libraries(tovrin_semaphore_probe PRIVATE tovrin_core)
qv_warnings(tovrin_semaphore_probe)

qv_add_test(tovrin_semaphore_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/semaphore_test.cpp
    LIBS tovrin_core
    DEPENDS tovrin_semaphore_probe
    LOCKS registry named-objects)
