# The launcher's unpack folder: its access list, replacement of a foreign
# folder, the path when the temporary folder cannot be used.
qv_add_test(tovrin_unpack_folder_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_folder_test.cpp
    LIBS tovrin_core)
