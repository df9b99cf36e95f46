# The application windows, their reveals and the window commands.
lyceo_library(desktop_windows
  SOURCES windows.cpp windows_reveal.cpp windows_page_headers.cpp
  LINK lyceo::framework lyceo::runtime lyceo::base lyceo::logging lyceo::plugins lyceo::startup
  PRIVATE_LINK Boost::json)

lyceo_library(desktop_windows_commands
  SOURCES windows_commands.cpp
  LINK lyceo::desktop_windows lyceo::ipc)
