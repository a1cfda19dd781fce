# Package extraction and checks, setup programs and results for the caller.
# Stand-ins for launcher parts that are not there yet.
target_include_directories(tovrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stubs)
add_library(tovrin_test_stubs STATIC ${CMAKE_CURRENT_LIST_DIR}/stubs/stubs.cpp)
target_include_directories(tovrin_test_stubs PUBLIC ${CMAKE_CURRENT_LIST_DIR}/stubs)
target_link_libraries(tovrin_test_stubs PUBLIC qvtl)

qv_add_test(tovrin_results_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/results_test.cpp
    LIBS tovrin_core tovrin_test_stubs
    LOCKS registry)

qv_add_test(tovrin_setup_programs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_programs_test.cpp
    LIBS tovrin_core tovrin_test_stubs qvfakerecorder
    LOCKS registry
    DEPENDS fake_setup)
target_compile_definitions(tovrin_setup_programs_test PRIVATE QV_FAKE_SETUP_EXE="$<TARGET_FILE:fake_setup>")

qv_add_test(tovrin_signature_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signature_test.cpp
    LIBS tovrin_core tovrin_test_stubs qvfakerecorder
    LOCKS registry
    DEPENDS qvclm test_packages)
target_compile_definitions(tovrin_signature_test PRIVATE
    QV_QVCLM_DLL="$<TARGET_FILE:qvclm>"
    QV_PACKAGES_DIR="${QV_PACKAGES_DIR}")

qv_add_test(tovrin_extraction_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/extraction_test.cpp
    LIBS tovrin_core tovrin_test_stubs
    LOCKS registry
    DEPENDS test_packages)
target_compile_definitions(tovrin_extraction_test PRIVATE QV_PACKAGES_DIR="${QV_PACKAGES_DIR}")
