# Libraries a start does not need are opened on the program's first call into them (lazy_libraries.S)
# instead of by the loader at exec: the executable takes the stubs (and the test program that checks
# them), other programs link the libraries as they are. The libraries stay on the link line, where they now resolve nothing
# (every function the program calls in them is a stub's), so --as-needed leaves them out of the
# executable's needed list; any function not listed still links straight to its library.
#
#   lyceo_lazy_libraries(TARGET)

function(lyceo_lazy_libraries target)
  set(LYCEO_LAZY_LIBRARIES_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  # The stubs are made once, as an object library, and linked into each target that takes them.
  if(NOT TARGET lyceo_lazy_libraries)
    # In the order of lazy_libraries.h.
    set(names dbus-1 icuuc sqlite3 cmark-gfm cmark-gfm-extensions spng zip brotlidec xcb xcb-ewmh
              xcb-screensaver xcb-res)
    set(sonames)
    foreach(name IN LISTS names)
      find_library(LYCEO_LAZY_FILE_${name} NAMES ${name})
      lyceo_soname_of(soname "${LYCEO_LAZY_FILE_${name}}")
      if(NOT soname)
        message(STATUS "The program links its libraries at exec: no SONAME found for ${name}")
        return()
      endif()
      list(APPEND sonames "\"${soname}\"")
    endforeach()
    list(JOIN sonames ", " LYCEO_LAZY_SONAMES)
    configure_file(${LYCEO_LAZY_LIBRARIES_DIR}/lazy_sonames.h.in ${CMAKE_CURRENT_BINARY_DIR}/lazy/lazy_sonames.h
                   @ONLY)
    add_library(lyceo_lazy_libraries OBJECT ${LYCEO_LAZY_LIBRARIES_DIR}/lazy_libraries.S
                                            ${LYCEO_LAZY_LIBRARIES_DIR}/lazy_libraries.cpp)
    set_target_properties(lyceo_lazy_libraries PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
    target_include_directories(lyceo_lazy_libraries PRIVATE ${LYCEO_LAZY_LIBRARIES_DIR}
                               ${CMAKE_CURRENT_BINARY_DIR}/lazy ${ICU_INCLUDE_DIRS})
    target_link_libraries(lyceo_lazy_libraries INTERFACE ${CMAKE_DL_LIBS})
  endif()
  target_link_libraries(${target} PRIVATE lyceo_lazy_libraries)
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
endfunction()
