/* The libraries the program opens on its first call into them rather than at exec (lazy_libraries.S),
   by index. Read by the assembler and the compiler alike: macros only. */
#ifndef LYCEO_LAZY_LIBRARIES_H
#define LYCEO_LAZY_LIBRARIES_H

#define LYCEO_LAZY_DBUS 0
#define LYCEO_LAZY_ICU_UC 1
#define LYCEO_LAZY_SQLITE 2
#define LYCEO_LAZY_CMARK 3
#define LYCEO_LAZY_CMARK_EXTENSIONS 4
#define LYCEO_LAZY_SPNG 5
#define LYCEO_LAZY_ZIP 6
#define LYCEO_LAZY_BROTLI_DEC 7
#define LYCEO_LAZY_XCB 8
#define LYCEO_LAZY_XCB_EWMH 9
#define LYCEO_LAZY_XCB_SCREENSAVER 10
#define LYCEO_LAZY_XCB_RES 11
#define LYCEO_LAZY_COUNT 12

#endif
