# SSH tunnels: the policy checks, the registry and the system client invocation.
target_sources(lyceo_server PRIVATE ssh.cpp ssh_tunnel.cpp)

# The bodies of the SSH commands (the IPC layer links the server library).
lyceo_library(ssh_commands
  SOURCES ssh_commands.cpp
  LINK lyceo::server lyceo::ipc)
