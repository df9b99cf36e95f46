# The quit and task-checkpoint protocol, the workspace teardown, the exit handling and the shutdown
# commands. A library of its own: it reaches the start-up status and the IPC command table, which
# both build on the local-service supervision.
lyceo_library(task_shutdown
  SOURCES shutdown_state.cpp checkpoint.cpp teardown.cpp quit_flow.cpp exit_handling.cpp
  LINK lyceo::server lyceo::startup lyceo::ipc lyceo::net lyceo::logging lyceo::framework lyceo::runtime
  PRIVATE_LINK lyceo::local_service_client fmt::fmt Boost::json)
