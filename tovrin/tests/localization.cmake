# Result codes and the log lines of the translation and of text lookups.
qv_add_test(tovrin_result_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tovrin_result_test.cpp
    LIBS tovrin_core
    LOCKS registry TIMEOUT 120)

# Texts, dialogs and message boxes under the system locales that Wine takes
# from LC_ALL; each entry names the locale id it must see. The time-outs only
# catch hangs: a busy machine has kept one of these 110 s past its last test.
qv_add_test(tovrin_localization_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tovrin_localization_test.cpp
    LIBS tovrin_core
    LOCKS display
    TIMEOUT 900)
set_tests_properties(tovrin_localization_test PROPERTIES
    ENVIRONMENT "LC_ALL=en_US.UTF-8;QV_EXPECT_LCID=1033")
get_test_property(tovrin_localization_test PASS_REGULAR_EXPRESSION tovrin_pass)
get_test_property(tovrin_localization_test FAIL_REGULAR_EXPRESSION tovrin_fail)
foreach(locale fr_FR:1036 fi_FI:1035 de_DE:1031 ja_JP:1041 sv_SE:1053 zh_CN:2052
               it_IT:1040 es_ES:3082 zh_TW:1028)
    string(REPLACE ":" ";" parts ${locale})
    list(GET parts 0 name)
    list(GET parts 1 lcid)
    add_test(NAME tovrin_localization_test_${name} COMMAND tovrin_localization_test
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tovrin_localization_test_${name} PROPERTIES TIMEOUT 600
        ENVIRONMENT "LC_ALL=${name}.UTF-8;QV_EXPECT_LCID=${lcid}"
        RESOURCE_LOCK display
        PASS_REGULAR_EXPRESSION "${tovrin_pass}"
        FAIL_REGULAR_EXPRESSION "${tovrin_fail}")
endforeach()
