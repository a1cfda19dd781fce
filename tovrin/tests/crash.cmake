# Crash handler and the launcher's registry and path helpers.
qv_add_test(tovrin_crash_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS tovrin_core
    LOCKS registry
    TIMEOUT 1800)

# A stand-in debugging help library for the search order of the dump writer.
add_library(tovrin_fake_dbghelp SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_dbghelp.cpp)
set_target_properties(tovrin_fake_dbghelp PROPERTIES PREFIX "" OUTPUT_NAME fake_dbghelp)
target_link_options(tovrin_fake_dbghelp PRIVATE -Wl,--kill-at)
qv_warnings(tovrin_fake_dbghelp)
add_dependencies(tovrin_crash_test tovrin_fake_dbghelp)
target_compile_definitions(tovrin_crash_test PRIVATE
    FAKE_DBGHELP_PATH="$<TARGET_FILE:tovrin_fake_dbghelp>")
# Wine prefers its own debugging help library even when one is loaded by path.
set_tests_properties(tovrin_crash_test PROPERTIES
    ENVIRONMENT_MODIFICATION "WINEDLLOVERRIDES=string_append:\;dbghelp=n,b")
# A dump folder that is a link, made in the prefix around the test.
add_test(NAME tovrin_crash_fixture_setup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/crash_fixture.sh setup)
add_test(NAME tovrin_crash_fixture_cleanup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/crash_fixture.sh cleanup)
set_tests_properties(tovrin_crash_fixture_setup PROPERTIES FIXTURES_SETUP tovrin_crash_fixture)
set_tests_properties(tovrin_crash_fixture_cleanup PROPERTIES FIXTURES_CLEANUP tovrin_crash_fixture)
set_tests_properties(tovrin_crash_test PROPERTIES FIXTURES_REQUIRED tovrin_crash_fixture)
