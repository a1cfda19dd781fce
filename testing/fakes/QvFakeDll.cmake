# Fake product DLLs and delay-import libraries for tests.
# Include with: include(${CMAKE_SOURCE_DIR}/testing/fakes/QvFakeDll.cmake)
include_guard(GLOBAL)

# qv_add_delay_import(<target> DEF <file.def> DLL <name.dll>)
# Makes a delay-import library for <name.dll> from a .def file; link
# <target> to call the DLL's functions through delay-load thunks (the
# program's own helper comes with it).
function(qv_add_delay_import target)
    cmake_parse_arguments(A "" "DEF;DLL" "" ${ARGN})
    if(NOT A_DEF OR NOT A_DLL)
        message(FATAL_ERROR "qv_add_delay_import(${target}): DEF and DLL are required")
    endif()
    get_filename_component(def "${A_DEF}" ABSOLUTE)
    set(lib "${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a")
    add_custom_command(OUTPUT "${lib}"
        COMMAND ${QV_DLLTOOL} -d "${def}" -y "${lib}" -D "${A_DLL}"
        DEPENDS "${def}"
        COMMENT "Delay-import library for ${A_DLL}"
        VERBATIM)
    add_custom_target(${target}_lib DEPENDS "${lib}")
    add_library(${target} INTERFACE)
    add_dependencies(${target} ${target}_lib)
    target_link_libraries(${target} INTERFACE "${lib}" qvdelayload)
endfunction()

# qv_add_fake_dll(<name> DEF <file.def> SOURCES <src>... [LIBS <lib>...] [KILL_AT])
# Builds <name>.dll (no "lib" prefix) exporting what the .def file lists,
# and <name>_delay, its delay-import library made from the same .def.
# The DLL links the call recorder (qv::fake::record). KILL_AT strips the
# @N suffix from stdcall exports that the .def does not name.
function(qv_add_fake_dll name)
    cmake_parse_arguments(A "KILL_AT" "DEF" "SOURCES;LIBS" ${ARGN})
    if(NOT A_DEF OR NOT A_SOURCES)
        message(FATAL_ERROR "qv_add_fake_dll(${name}): DEF and SOURCES are required")
    endif()
    add_library(${name} SHARED ${A_SOURCES} ${A_DEF})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    qv_warnings(${name})
    target_link_libraries(${name} PRIVATE qvfakerecorder ${A_LIBS})
    if(A_KILL_AT)
        target_link_options(${name} PRIVATE "LINKER:--kill-at")
    endif()
    qv_add_delay_import(${name}_delay DEF ${A_DEF} DLL ${name}.dll)
endfunction()
