# cmake -DNM=<nm> -DFILE=<program> -P check_own_helper.cmake
# Fails unless the program links the project's own delay-load helper.
execute_process(COMMAND ${NM} ${FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${FILE}")
endif()
if(NOT symbols MATCHES "qvOwnDelayLoadHelper")
    message(FATAL_ERROR "${FILE}: the delay-load helper is not the program's own")
endif()
