# The main-window guard, used by the page-event senders that reach only the main window.
lyceo_library(computer_guard
  SOURCES main_app_guard.cpp
  LINK lyceo::framework lyceo::net)
