# The one client of the owned local service (loopback only, no proxy, no redirects, bounded replies,
# Basic credentials as secrets), shared by the health probe, the quit checkpoint and the native tasks.
lyceo_library(local_service_client
  SOURCES local_service_client.cpp
  LINK lyceo::base lyceo::runtime lyceo::net)
# The native task client: blocking requests to the owned local service through that client.
lyceo_library(native_task_client
  SOURCES native_task_client.cpp
  LINK lyceo::base lyceo::recovery lyceo::wire
  PRIVATE_LINK lyceo::local_service_client lyceo::net)

# Page events, the Lyceo-side native task pass and the local-service recovery steps, all of which run
# behind the shutdown gate or post into windows.
lyceo_library(server_gated
  SOURCES page_events.cpp task_batch.cpp recovery_steps.cpp
  LINK lyceo::framework lyceo::wire lyceo::server_state lyceo::account lyceo::recovery_state
       lyceo::native_task_client lyceo::lyceo_task_binding)
