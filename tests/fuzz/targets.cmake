# The fuzz targets, one a line: fuzz_NAME.cpp with its committed corpus in corpus/NAME.
# CMakeLists.txt here builds them, replay.cmake replays their corpora as tests, run.sh fuzzes
# them (it reads the list from the fuzz build).
set(VELMOR_FUZZ_TARGETS
    reply_body
    settings_line
    sample_line
    poll_reply
    numbers
    param_command
    line_buffer
    session_file
)
