velmor_test(tst_runs velmor_ui)
velmor_test(tst_session_file velmor_session)
# The recovery file against processes killed with SIGKILL.
velmor_test(tst_recovery velmor_session)
