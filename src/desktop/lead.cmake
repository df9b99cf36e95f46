# The opener commands' bodies sit apart from the cache: the IPC layer links the desktop types.
lyceo_library(desktop_opener_commands
  SOURCES opener_commands.cpp
  LINK lyceo::desktop_openers lyceo::ipc)
