# The tests of the backend's native services (dialogs, clipboard, captures, downloads), in the real
# toolkit and engine on the tests' private display. The folder's CMakeLists.txt adds them to its test
# executable, which links these libraries too.
set(LYCEO_WEBKITGTK_SERVICE_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scheme_serving_test.cpp)
set(LYCEO_WEBKITGTK_SERVICE_TEST_LINKS lyceo::framework_webkitgtk lyceo::plugins lyceo_test_app lyceo_test_display lyceo_test_png
    lyceo_test_loopback_site)
