# The native task client: blocking loopback requests to the owned local service (libcurl underneath).
lyceo_library(native_task_client
  SOURCES native_task_client.cpp
  LINK lyceo::base lyceo::recovery lyceo::wire
  PRIVATE_LINK lyceo::net CURL::libcurl OpenSSL::Crypto)

# Page events, the Lyceo-side native task pass and the local-service recovery steps, all of which run
# behind the shutdown gate or post into windows.
lyceo_library(server_gated
  SOURCES page_events.cpp task_batch.cpp recovery_steps.cpp
  LINK lyceo::framework lyceo::wire lyceo::server_state lyceo::account lyceo::recovery_state
       lyceo::native_task_client lyceo::lyceo_task_binding)
