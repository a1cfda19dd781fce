# Package extraction and checks, setup programs and results for the caller.

qv_add_test(tovrin_results_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/results_test.cpp
    LIBS tovrin_core
    LOCKS registry)

qv_add_test(tovrin_setup_programs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_programs_test.cpp
    LIBS tovrin_core qvfakerecorder
    LOCKS registry
    DEPENDS fake_setup)
target_compile_definitions(tovrin_setup_programs_test PRIVATE QV_FAKE_SETUP_EXE="$<TARGET_FILE:fake_setup>")

qv_add_test(tovrin_signature_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signature_test.cpp
    LIBS tovrin_core qvfakerecorder
    LOCKS registry
    DEPENDS qvclm test_packages)
qv_check_own_delay_helper(tovrin_signature_test)
target_compile_definitions(tovrin_signature_test PRIVATE
    QV_QVCLM_DLL="$<TARGET_FILE:qvclm>"
    QV_PACKAGES_DIR="${QV_PACKAGES_DIR}")

qv_add_test(tovrin_extraction_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/extraction_test.cpp ${QV_DECODE_COUNTER}
    LIBS tovrin_core
    LOCKS registry
    DEPENDS test_packages)
# Counts what the archive library decodes.
target_link_options(tovrin_extraction_test PRIVATE ${QV_COUNT_DECODED_BLOCKS})
target_include_directories(tovrin_extraction_test PRIVATE ${QV_DECODE_COUNTER_INCLUDES})
target_compile_definitions(tovrin_extraction_test PRIVATE QV_PACKAGES_DIR="${QV_PACKAGES_DIR}")

# A 256 KiB drive that the extraction fills (mounted only where the machine
# allows it; the test skips otherwise).
set(TOVRIN_SMALL_DRIVE ${CMAKE_CURRENT_BINARY_DIR}/small_drive)
add_test(NAME tovrin_small_drive_mount COMMAND sh -c
    "mkdir -p '${TOVRIN_SMALL_DRIVE}' && (mountpoint -q '${TOVRIN_SMALL_DRIVE}' || mount -t tmpfs -o size=256k tmpfs '${TOVRIN_SMALL_DRIVE}' 2>/dev/null) || true")
add_test(NAME tovrin_small_drive_unmount COMMAND sh -c "umount '${TOVRIN_SMALL_DRIVE}' 2>/dev/null || true")
set_tests_properties(tovrin_small_drive_mount PROPERTIES FIXTURES_SETUP tovrin_small_drive)
set_tests_properties(tovrin_small_drive_unmount PROPERTIES FIXTURES_CLEANUP tovrin_small_drive)
set_tests_properties(tovrin_extraction_test PROPERTIES FIXTURES_REQUIRED tovrin_small_drive)
target_compile_definitions(tovrin_extraction_test PRIVATE QV_SMALL_DRIVE="${TOVRIN_SMALL_DRIVE}")

# The cases with names in an ANSI code page ("cp1252", "cp932", "cp65001" in
# their names), each run under its code page (Wine takes it from LC_ALL; a
# locale without an ANSI code page of its own, hi_IN, gives 65001); a case
# skipped there fails the entry.
foreach(page_locale 1252:de_DE 932:ja_JP 65001:hi_IN)
    string(REPLACE ":" ";" page_locale ${page_locale})
    list(GET page_locale 0 page)
    list(GET page_locale 1 locale)
    add_test(NAME tovrin_extraction_test_cp${page}
        COMMAND tovrin_extraction_test --gtest_filter=*Cp${page}*:*cp${page}*
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tovrin_extraction_test_cp${page} PROPERTIES
        ENVIRONMENT "LC_ALL=${locale}.UTF-8"
        TIMEOUT 300
        RESOURCE_LOCK registry
        FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];\\[  SKIPPED \\]")
endforeach()
