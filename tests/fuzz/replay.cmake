# Each fuzz target with a main that replays its committed corpus: one test per target, run
# under the sanitizers in the sanitizer build like every other test.
set(VELMOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELMOR_FUZZ_TARGETS reply_body settings_line sample_line poll_reply numbers param_command
    line_buffer)
foreach(name IN LISTS VELMOR_FUZZ_TARGETS)
    add_executable(fuzz_replay_${name} ${VELMOR_FUZZ_DIR}/fuzz_${name}.cpp
                   ${VELMOR_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE velmor_core)
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_replay_${name} ${VELMOR_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
endforeach()

# The session reader's corpus.
add_executable(fuzz_replay_session_file ${VELMOR_FUZZ_DIR}/fuzz_session_file.cpp
               ${VELMOR_FUZZ_DIR}/replay_main.cpp)
target_link_libraries(fuzz_replay_session_file PRIVATE velmor_session)
add_test(NAME fuzz_replay_session_file
         COMMAND fuzz_replay_session_file ${VELMOR_FUZZ_DIR}/corpus/session_file)
set_tests_properties(fuzz_replay_session_file PROPERTIES TIMEOUT 300)
