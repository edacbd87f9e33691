velmor_test(tst_cli velmor_ui)
add_dependencies(tst_cli velmor-cli velmor-sim)
target_compile_definitions(tst_cli PRIVATE VELMOR_CLI="$<TARGET_FILE:velmor-cli>"
                                           VELMOR_SIM="$<TARGET_FILE:velmor-sim>"
                                           VELMOR_MAN_CLI="${PROJECT_SOURCE_DIR}/packaging/man/velmor-cli.1")
