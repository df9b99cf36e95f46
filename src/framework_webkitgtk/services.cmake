# The backend's native services: dialogs, clipboard, captures and downloads. The folder's
# CMakeLists.txt adds these sources to its target.
set(LYCEO_WEBKITGTK_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gtk_dialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gtk_clipboard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_loss.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_background.cpp)
