velmor_test(tst_runs velmor_session)
