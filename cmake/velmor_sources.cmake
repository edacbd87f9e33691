# The sources of each library, one a line, relative to the repository's root. The main
# build and the fuzz project (tests/fuzz, clang) both build from these lists.

# Serial adapter and wire rules.
set(VELMOR_CORE_SOURCES
    serial/blockserial.cpp
    serial/blockserial.h
    serial/connection.cpp
    serial/connection.h
    serial/linebuffer.cpp
    serial/linebuffer.h
    serial/convert.cpp
    serial/convert.h
    serial/protocol.cpp
    serial/protocol.h
    serial/replywait.cpp
    serial/replywait.h
)

# Metrics, identification and gain design.
set(VELMOR_ANALYSIS_SOURCES
    analysis/step_metrics.cpp
    analysis/step_metrics.h
    analysis/controller_law.h
    analysis/drive_model.cpp
    analysis/drive_model.h
    analysis/closed_loop.cpp
    analysis/closed_loop.h
    analysis/identify.cpp
    analysis/identify.h
    analysis/law_check.cpp
    analysis/law_check.h
    analysis/loop_margins.cpp
    analysis/loop_margins.h
    analysis/gain_design.cpp
    analysis/gain_design.h
    analysis/diagnosis.cpp
    analysis/diagnosis.h
)

# Transactions with the controller, runs and their files.
set(VELMOR_SESSION_SOURCES
    session/controller.cpp
    session/controller.h
    session/event_wait.cpp
    session/event_wait.h
    session/file_store.cpp
    session/file_store.h
    session/file_targets.cpp
    session/file_targets.h
    session/gain_vocabulary.cpp
    session/gain_vocabulary.h
    session/recovery_file.cpp
    session/recovery_file.h
    session/run_commands.cpp
    session/run_commands.h
    session/run_export.cpp
    session/run_export.h
    session/run_history.cpp
    session/run_history.h
    session/run_suggestion.cpp
    session/run_suggestion.h
    session/session_file.cpp
    session/session_file.h
    session/session_format.cpp
    session/session_format.h
    session/session_json.cpp
    session/session_json.h
    session/session_reader.cpp
    session/session_reader.h
    session/session_save.cpp
    session/session_save.h
    session/servo_params.cpp
    session/servo_params.h
    session/step_run.cpp
    session/step_run.h
    session/suggest_json.cpp
    session/suggest_json.h
    session/tuning_document.cpp
    session/tuning_document.h
    session/tuner.cpp
    session/tuner.h
    session/window_settings.cpp
    session/window_settings.h
)

# The window.
set(VELMOR_UI_SOURCES
    app/form1.cpp
    app/form1.h
    app/form1.ui
    app/console.cpp
    app/console_log.cpp
    app/console_log.h
    app/runs_panel.cpp
    app/runs_panel.h
    app/suggest_panel.cpp
    app/suggest_panel.h
    app/settings.cpp
    app/timer.cpp
    app/timer.h
    app/tune_panel.cpp
    app/tune_panel.h
    features/connection.cpp
    features/runs.cpp
    features/settings_read.cpp
    features/params_write.cpp
    features/live_monitor.cpp
    features/step_test.cpp
    features/suggest.cpp
    features/auto_tune.cpp
    charts/chart.cpp
    charts/chart.h
    charts/chart_layout.cpp
    charts/chart_splitter.cpp
    charts/chart_splitter.h
)

# The simulated controller.
set(VELMOR_SIM_SOURCES
    tools/velmor-sim/servo_model.cpp
    tools/velmor-sim/servo_model.h
    tools/velmor-sim/sim_protocol.cpp
    tools/velmor-sim/sim_protocol.h
    tools/velmor-sim/sim_options.cpp
    tools/velmor-sim/sim_options.h
)
