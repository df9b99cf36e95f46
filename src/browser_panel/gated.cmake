# The capture's page-change handler, the panel webview's navigation events and the capture's watch.
lyceo_library(browser_panel_capture
  SOURCES capture_page_change.cpp
  LINK lyceo::framework)
