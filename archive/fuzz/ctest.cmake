# Bounded runs of the host fuzzing build (this folder, a project of its own
# built with clang) as native ctest entries: one build step, then each
# target for a minute.
set(QV_FUZZ_DIR ${CMAKE_BINARY_DIR}/archive-fuzz)
set(QV_FUZZ_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh)
add_test(NAME fuzzing_build COMMAND bash ${QV_FUZZ_SCRIPT} build ${QV_FUZZ_DIR} ${QV_FIXTURES_DIR})
set_tests_properties(fuzzing_build PROPERTIES FIXTURES_SETUP fuzzing_host_build TIMEOUT 900 LABELS host)
# Labelled "host": they are the same in every architecture's suite, so a run
# of two suites runs them once. Entry names leave out "archive" so that ctest -R archive runs only the
# Windows tests.
foreach(pair library:archive deflate:deflate zip_legacy:zip_legacy lha:lha)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 entry)
    list(GET pair 1 target)
    add_test(NAME fuzzing_${entry} COMMAND bash ${QV_FUZZ_SCRIPT} run ${QV_FUZZ_DIR} ${target} 60)
    set_tests_properties(fuzzing_${entry} PROPERTIES FIXTURES_REQUIRED fuzzing_host_build TIMEOUT 400 LABELS host)
endforeach()
# The host build's unit tests of the library (sanitizers on).
add_test(NAME fuzzing_positions COMMAND ${QV_FUZZ_DIR}/positions_test)
set_tests_properties(fuzzing_positions PROPERTIES FIXTURES_REQUIRED fuzzing_host_build TIMEOUT 120 LABELS host)
# Members of more than 2 GiB under the sanitizers, 64-bit and -m32: minutes
# each, so only in the "long" configuration (ctest -C long -L long).
set(QV_BIG_MEMBERS_RUN bash ${CMAKE_CURRENT_LIST_DIR}/run_big_members.sh ${QV_FUZZ_DIR}
    ${CMAKE_BINARY_DIR}/archive/tests/container/fixtures)
add_test(NAME fuzzing_big_members COMMAND ${QV_BIG_MEMBERS_RUN} CONFIGURATIONS long)
add_test(NAME fuzzing_big_members_m32 COMMAND ${QV_BIG_MEMBERS_RUN} m32 CONFIGURATIONS long)
set_tests_properties(fuzzing_big_members fuzzing_big_members_m32 PROPERTIES
    FIXTURES_REQUIRED "fuzzing_host_build;archive_container_fixtures" TIMEOUT 1800 LABELS "host;long")
