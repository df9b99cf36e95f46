# The session's steps of the native task confirmation with the local service.
lyceo_library(lyceo_task_binding
  SOURCES task_binding.cpp
  LINK lyceo::lyceo lyceo::native_task_client)
