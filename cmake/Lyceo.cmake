# Helpers that keep each folder's CMakeLists.txt to a few lines.

# lyceo_library(NAME SOURCES ... LINK ...): one static library per folder, `lyceo::NAME`,
# with the repo's src/ as its include root (so headers are included as "base/secret.hpp").
function(lyceo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  add_library(lyceo_${name} STATIC ${ARG_SOURCES})
  add_library(lyceo::${name} ALIAS lyceo_${name})
  target_include_directories(lyceo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lyceo_${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# Precompiled headers (LYCEO_PCH): the outside headers most of our files include, compiled once for
# the libraries (position-independent code), once for the programs (position-independent
# executables: GCC refuses a header compiled for the other kind) and once more with GoogleTest for
# the test programs (tools/pch); every target then reuses the one of its kind (lyceo_pch_everywhere,
# called once all folders are added, so that the targets of every folder, new ones included, take
# part). GCC also refuses a precompiled header compiled with other macros than a file sees, and then
# parses the whole list as text, which is slower than none at all; so every target gets the link
# definitions of Boost and fmt alike (they only mark symbols as imported), and -Winvalid-pch says
# when a file falls back. Targets that include little of the list pay more to load it than it saves
# them and stay out, as does os, which is compiled with -pthread (a macro more); single files opt
# out with the source property SKIP_PRECOMPILE_HEADERS.
# Only outside headers, no standard header beyond what they include themselves: a standard header
# a file did not ask for could bring it names that argument-dependent lookup then prefers.
set(LYCEO_PCH_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/bind_executor.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/post.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/describe/class.hpp> <boost/describe/enum.hpp> <boost/json.hpp> <fmt/format.h>)
set(LYCEO_PCH_SKIP lyceo_base base_tests base_bench lyceo_os lyceo_embedded_assets capture_helper_standin
                   os_process_helper)
# The definitions and options every target takes when the precompiled headers are on; called before
# any folder is added. The headers themselves are built in tools/pch.
function(lyceo_pch_settings)
  if(NOT LYCEO_PCH)
    return()
  endif()
  # _REENTRANT is what -pthread defines: GTK's and WebKitGTK's compile flags carry it into the engine
  # backend, the shell and everything that links the shell.
  add_compile_definitions(BOOST_JSON_DYN_LINK BOOST_JSON_NO_LIB BOOST_CONTAINER_DYN_LINK
                          BOOST_CONTAINER_NO_LIB BOOST_SYSTEM_DYN_LINK BOOST_SYSTEM_NO_LIB FMT_SHARED _REENTRANT)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endfunction()

function(lyceo_pch_everywhere)
  if(NOT LYCEO_PCH)
    return()
  endif()
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(sources ${target} SOURCES)
      if(target MATCHES "^lyceo_pch_" OR target IN_LIST LYCEO_PCH_SKIP OR NOT sources MATCHES "\\.cpp")
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE")
        get_target_property(links ${target} LINK_LIBRARIES)
        if(links MATCHES "GTest::")
          set(kind test)
        else()
          set(kind program)
        endif()
      elseif(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
        set(kind library)
      else()
        continue()
      endif()
      if(TARGET lyceo_pch_${kind})
        target_precompile_headers(${target} REUSE_FROM lyceo_pch_${kind})
      endif()
    endforeach()
  endwhile()
endfunction()

# Each test's time-out. The sanitizer builds run several times slower (the end-to-end tests start the
# program and its stand-ins, all instrumented), so they get longer; the tests themselves wait on
# virtual time or on events, never on these.
if(LYCEO_SANITIZE OR LYCEO_SANITIZE_THREAD)
  set(LYCEO_TEST_TIMEOUT 600)
else()
  set(LYCEO_TEST_TIMEOUT 120)
endif()

# lyceo_test(NAME SOURCES ... LINK ... [COST N]): one GoogleTest executable per library folder. A
# fresh build has no record of how long each test took, so CTest starts them in the order they were
# declared; COST marks a folder of long tests (seconds, roughly) that should start first, so that
# none of them is left running alone at the end of a parallel run.
function(lyceo_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;LINK" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${LYCEO_TEST_TIMEOUT} COST ${ARG_COST})
endfunction()


# Files kept out of the unity batches (see LYCEO_UNITY): each defines a file-local name that another
# file of its target also defines, so the two cannot share one translation unit. A new file that
# clashes the same way joins the list (or renames its local name), as does a file whose headers
# define macros with common names (the X library's). Call once all folders are added.
set(LYCEO_UNITY_SKIP
  gateway/account_client.cpp
  gateway/catalog.cpp
  src/account/gateway_token_refresh.cpp
  src/desktop/windows_reveal.cpp
  src/framework/headless.cpp
  src/net/development_hosts.cpp
  tests/config/assets_test.cpp
  tests/gateway/routes_test.cpp
  tests/gateway/upstream_test.cpp
  tests/config/context_test.cpp
  tests/config/url_scopes_test.cpp
  tests/lyceo/sign_in_test.cpp
  tests/net/http_client_routing_test.cpp
  tests/net/own_connections_test.cpp
  tests/net/url_browser_test.cpp
  tests/plugins_net/http_test.cpp
  tests/plugins_net/websocket_test.cpp
  tests/local_service/local_service_client_test.cpp
  tests/server/quit_flow_test.cpp
  tests/desktop/file_export_test.cpp
  tests/computer/storage_policy_test.cpp
  tests/computer/capture_test.cpp
  tests/voice/appshots_shortcut_test.cpp
  src/recovery/service_enable.cpp
  tests/os/credential_store_test.cpp
  tests/gateway/oauth_callback_test.cpp
  tests/recovery/webview_marks_test.cpp
  tests/recovery/service_watcher_test.cpp
  src/framework_webkitgtk/display_loss.cpp
)
# Targets compiled in batches twice as large: every batch compiles the inline functions and
# templates its files use once, so two batches in one cost a quarter to a third less than apart.
# Only targets whose files were compiled together without a clash of their local names are listed;
# a target whose new file clashes in its larger batch leaves the list (or the file joins the one
# above).
set(LYCEO_UNITY_WIDE lyceo_account lyceo_browser_panel lyceo_desktop lyceo_gateway lyceo_plugins
                     app_tests base_tests desktop_tests recovery_tests)
function(lyceo_unity_exclusions)
  # Without unity batches there is nothing to keep out.
  if(NOT LYCEO_UNITY)
    return()
  endif()
  foreach(target IN LISTS LYCEO_UNITY_WIDE)
    if(TARGET ${target})
      math(EXPR size "${LYCEO_UNITY_BATCH_SIZE} * 2")
      set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
    endif()
  endforeach()
  # The folders this build adds: a tree without tests (the release preset) or without the development
  # hosts lacks some of the folders the list names, and their files are then simply not compiled.
  set(added "")
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    list(APPEND added ${folder})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  foreach(file IN LISTS LYCEO_UNITY_SKIP)
    get_filename_component(folder ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
    if(NOT folder IN_LIST added)
      continue()
    endif()
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${folder}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# The name the loader knows a library file by (its SONAME), empty where it has none.
function(lyceo_soname_of out file)
  set(${out} "" PARENT_SCOPE)
  if(NOT CMAKE_OBJDUMP OR NOT EXISTS "${file}")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND dump MATCHES "SONAME +([^ \n]+)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()
