target_sources(lyceo_ipc PRIVATE migration_event.cpp)
