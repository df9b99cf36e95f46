lyceo_test(server_ssh
  SOURCES ssh_test.cpp
  LINK lyceo::ssh_commands lyceo::framework Boost::json)
