# Each fuzz target with a main that replays its committed corpus: one test per target, run
# under the sanitizers in the sanitizer build like every other test.
set(VELMOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${VELMOR_FUZZ_DIR}/targets.cmake)
foreach(name IN LISTS VELMOR_FUZZ_TARGETS)
    add_executable(fuzz_replay_${name} ${VELMOR_FUZZ_DIR}/fuzz_${name}.cpp
                   ${VELMOR_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE velmor_session)
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_replay_${name} ${VELMOR_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
endforeach()
