lyceo_test(gated
  SOURCES gated_page_events_test.cpp gated_native_task_test.cpp gated_task_batch_test.cpp gated_recovery_steps_test.cpp gated_openers_capture_test.cpp
  LINK lyceo::server_gated lyceo::desktop_openers lyceo::browser_panel_capture lyceo::computer_guard lyceo::server lyceo::os lyceo::standin_service Boost::json)
