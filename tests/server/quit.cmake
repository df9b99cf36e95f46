lyceo_test(quit
  SOURCES quit_state_test.cpp quit_flow_test.cpp
  LINK lyceo::task_shutdown lyceo::server lyceo::standin_service Boost::json)
