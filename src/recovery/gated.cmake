# The recovery record and its transitions, and the service-only model-connection guard: what the
# gated recovery steps and the Lyceo task batch need of the recovery subsystem.
lyceo_library(recovery_state
  SOURCES recovery_state.cpp
  LINK lyceo::recovery lyceo::server_state lyceo::framework lyceo::logging)
