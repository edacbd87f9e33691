velmor_test(tst_metrics velmor_analysis)

# Prints the metrics of a response read from stdin as JSON, for the reference script.
add_executable(metrics_probe metrics_probe.cpp)
target_link_libraries(metrics_probe PRIVATE velmor_analysis)

if(EXISTS /usr/bin/python3)
    set(VELMOR_PYTHON /usr/bin/python3)
else()
    set(VELMOR_PYTHON python3)
endif()
add_test(NAME ref_metrics
         COMMAND ${VELMOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/reference/step_metrics_ref.py
                 $<TARGET_FILE:metrics_probe>)
set_tests_properties(ref_metrics PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
velmor_test(tst_noise velmor_analysis)
