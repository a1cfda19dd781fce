# Progress and countdown dialogs, toasts, restart handling and the GUI child.
# The time-outs only catch hangs: on a busy machine Wine's process starts and
# the X server make these programs several times slower than on an idle one.
# The launcher's GUI paths in a process of their own.
add_executable(tovrin_gui_probe ${CMAKE_CURRENT_LIST_DIR}/gui_probe.cpp)
qv_warnings(tovrin_gui_probe)
target_link_libraries(tovrin_gui_probe PRIVATE tovrin_core)

# The GUI child through the named events and the pipe, in English and, for
# the texts, in German and French.
qv_add_test(tovrin_gui_child_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_child_test.cpp
    LIBS tovrin_core
    DEPENDS tovrin_gui_probe
    LOCKS registry named-objects display
    TIMEOUT 1200)
foreach(lang de_DE fr_FR)
    add_test(NAME tovrin_gui_child_test_${lang}
        COMMAND tovrin_gui_child_test --gtest_filter=GuiChild.DialogTexts*:GuiChild.OldCountdown*
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tovrin_gui_child_test_${lang} PROPERTIES TIMEOUT 600
        ENVIRONMENT "LC_ALL=${lang}.UTF-8"
        PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]"
        FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]"
        RESOURCE_LOCK "registry;named-objects;display")
endforeach()

# Toasts beside the countdown dialog, with the toast library and start-menu
# program doubles.
qv_add_test(tovrin_gui_toast_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_toast_test.cpp
    LIBS tovrin_core qvfakerecorder
    DEPENDS tovrin_gui_probe qvtn qvstm
    LOCKS registry display
    TIMEOUT 1200)

# Restart handling without a GUI child, the pipe, the in-process dialogs.
qv_add_test(tovrin_gui_restart_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_restart_test.cpp
    LIBS tovrin_core
    DEPENDS tovrin_gui_probe
    LOCKS registry named-objects display
    TIMEOUT 1200)

# Benchmark (built, not run by ctest): the shortcut search before each toast.
# Copy qvtn.dll beside it to measure with the toast library loaded.
add_executable(tovrin_shortcut_search_benchmark ${CMAKE_CURRENT_LIST_DIR}/shortcut_search_benchmark.cpp)
qv_warnings(tovrin_shortcut_search_benchmark)
target_link_libraries(tovrin_shortcut_search_benchmark PRIVATE tovrin_core gtest)
target_compile_definitions(tovrin_shortcut_search_benchmark PRIVATE QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
