# Fake product DLLs and delay-import libraries for tests.
# Include with: include(${CMAKE_SOURCE_DIR}/testing/fakes/QvFakeDll.cmake)
include_guard(GLOBAL)

# qv_def_for_arch(<out-var> <file.def>)
# The .def files list exports as 32-bit DLLs have them: stdcall functions
# decorated ("F@4", exported as "_F@4"). 64-bit DLLs have one calling
# convention and plain names, so for an x64 build the decorations are dropped
# ("F@4 == _F@4" becomes "F") into a copy under the build folder.
function(qv_def_for_arch out def)
    get_filename_component(def "${def}" ABSOLUTE)
    if(NOT QV_ARCH STREQUAL x64)
        set(${out} "${def}" PARENT_SCOPE)
        return()
    endif()
    get_filename_component(base "${def}" NAME)
    set(copy "${CMAKE_CURRENT_BINARY_DIR}/x64-${base}")
    execute_process(
        COMMAND sed -E -e "s/([A-Za-z0-9_])@[0-9]+/\\1/g"
                       -e "s/^([ \t]+)([A-Za-z_][A-Za-z0-9_]*)[ \t]*==[ \t]*_?\\2([ \t;]|$)/\\1\\2\\3/"
                       "${def}"
        OUTPUT_FILE "${copy}.tmp" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not make the x64 form of ${def}")
    endif()
    file(COPY_FILE "${copy}.tmp" "${copy}" ONLY_IF_DIFFERENT)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${def}")
    set(${out} "${copy}" PARENT_SCOPE)
endfunction()

# qv_add_delay_import(<target> DEF <file.def> DLL <name.dll>)
# Makes a delay-import library for <name.dll> from a .def file; link
# <target> to call the DLL's functions through delay-load thunks (the
# program's own helper comes with it).
function(qv_add_delay_import target)
    cmake_parse_arguments(A "" "DEF;DLL" "" ${ARGN})
    if(NOT A_DEF OR NOT A_DLL)
        message(FATAL_ERROR "qv_add_delay_import(${target}): DEF and DLL are required")
    endif()
    qv_def_for_arch(def "${A_DEF}")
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
    qv_def_for_arch(def "${A_DEF}")
    add_library(${name} SHARED ${A_SOURCES} ${def})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    qv_warnings(${name})
    target_link_libraries(${name} PRIVATE qvfakerecorder ${A_LIBS})
    if(A_KILL_AT)
        target_link_options(${name} PRIVATE "LINKER:--kill-at")
    endif()
    qv_add_delay_import(${name}_delay DEF ${A_DEF} DLL ${name}.dll)
endfunction()
