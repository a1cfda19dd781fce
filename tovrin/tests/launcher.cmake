# The launcher program end to end under Wine: real packages, the fake setup
# program, the crypto DLL double, the stand-in management agent service.
add_executable(tovrin_seam_32 WIN32 ${CMAKE_CURRENT_LIST_DIR}/launcher_seam_main.cpp)
qv_program_name(tovrin_seam_32 tovrin_seam)
target_link_libraries(tovrin_seam_32 PRIVATE tovrin_core)
qv_warnings(tovrin_seam_32)

qv_add_test(tovrin_launcher_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp
    LIBS tovrin_core qvfakerecorder
    DEPENDS tovrin_32 tovrin_seam_32 fake_qvma fake_setup qvclm launcher_packages tovrin_gui_probe tovrin_fake_dbghelp
    LOCKS registry named-objects services display
    TIMEOUT 3600)
target_compile_definitions(tovrin_launcher_test PRIVATE
    QV_TOVRIN_EXE="$<TARGET_FILE:tovrin_32>"
    QV_SEAM_EXE="$<TARGET_FILE:tovrin_seam_32>"
    QV_FAKE_QVMA_EXE="$<TARGET_FILE:fake_qvma>"
    QV_QVCLM_DLL="$<TARGET_FILE:qvclm>"
    QV_FAKE_SETUP_EXE="$<TARGET_FILE:fake_setup>"
    QV_GUI_PROBE_EXE="$<TARGET_FILE:tovrin_gui_probe>"
    QV_FAKE_DBGHELP_DLL="$<TARGET_FILE:tovrin_fake_dbghelp>"
    QV_LAUNCHER_PACKAGES_DIR="${CMAKE_BINARY_DIR}/testing/launcher-packages/out")
# What the test cannot make from inside Wine (a full disk, symbolic links),
# made in the prefix around it.
add_test(NAME tovrin_launcher_fixture_setup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/launcher_fixture.sh setup)
add_test(NAME tovrin_launcher_fixture_cleanup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/launcher_fixture.sh cleanup)
set_tests_properties(tovrin_launcher_fixture_setup PROPERTIES FIXTURES_SETUP tovrin_launcher_fixture)
set_tests_properties(tovrin_launcher_fixture_cleanup PROPERTIES FIXTURES_CLEANUP tovrin_launcher_fixture)
set_tests_properties(tovrin_launcher_test PROPERTIES FIXTURES_REQUIRED tovrin_launcher_fixture)
# The packages with names in code pages 1252 and 932 and in UTF-8, each under its
# code page (hi_IN, a locale without an ANSI code page of its own, gives
# 65001).
foreach(case latin_case:1252:de_DE sjis_case:932:ja_JP utf8_case:65001:hi_IN)
    string(REPLACE ":" ";" case ${case})
    list(GET case 0 package)
    list(GET case 1 page)
    list(GET case 2 locale)
    add_test(NAME tovrin_launcher_test_cp${page}
        COMMAND tovrin_launcher_test --gtest_filter=CodePages/NameInOtherLetterCase.Installs/${package}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tovrin_launcher_test_cp${page} PROPERTIES
        ENVIRONMENT "LC_ALL=${locale}.UTF-8"
        TIMEOUT 300
        RESOURCE_LOCK "registry;named-objects;services;display"
        PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test"
        FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];\\[  SKIPPED \\]")
endforeach()
