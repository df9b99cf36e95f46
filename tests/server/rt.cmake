lyceo_test(server_migration_event
  SOURCES rt_migration_event_test.cpp
  LINK lyceo::server lyceo::ipc lyceo::framework lyceo::runtime Boost::json)
