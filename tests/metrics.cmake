velmor_test(tst_metrics velmor_core)
