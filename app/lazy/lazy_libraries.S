/* The functions the program calls in libraries that a start does not need (the Secret Service's and
   the login session's bus, host names' IDNA, the history database, Markdown, PNG, ZIP, Brotli, the
   X11 desktop), each as a stub of its own name that jumps through a slot. The slot starts at the
   stub's first-call path, which opens the library (lazy_libraries.cpp), puts the addresses of all its
   functions in their slots and jumps to this one with the caller's arguments untouched; every later
   call is one indirect jump. A library that cannot be opened, or lacks one of the functions, is
   refused as a whole, and the callers ask first (base/late_library.hpp). Every library the loader maps at exec costs the start its mapping, relocation and symbol
   lookups (together, for these 24 with what they bring, about a third of a headless start to the
   sign-in window, and some 2 MB resident) before main runs.

   The stubs are hidden: the executable does not export them, so a library the page engine loads
   (which may be one of these) binds to the library itself, never to a stub. A function added to the
   program from one of these libraries and not listed here is simply linked as before (the library is
   then mapped at exec again, which the headless-start test catches).

   x86-64 System V only; other targets link the libraries directly (app/lazy/lazy_libraries.cmake). */

#include "lazy_libraries.h"
#include <unicode/uvernum.h>

	.macro lyceo_lazy name, library
	.text
	.globl \name
	.hidden \name
	.type \name, @function
	.p2align 4
\name:
	jmp *.Lslot_\name(%rip)
.Lfirst_\name:
	leaq .Lslot_\name(%rip), %r11
	jmp lyceo_lazy_first_call
	.size \name, .-\name
	.section .rodata.str1.1,"aMS",@progbits,1
.Lname_\name:
	.asciz "\name"
	/* The slot, the function's name and its library: a struct LazySlot (lazy_libraries.cpp). */
	.data
	.p2align 3
.Lslot_\name:
	.quad .Lfirst_\name
	.quad .Lname_\name
	.quad \library
	/* Every slot, listed together, so that a library's first use can fill all of its slots at once.
	   Only the linker's __start_/__stop_ symbols reach this section, and lld (-z start-stop-gc, its
	   default since version 13) drops such a section under --gc-sections: "R" keeps it. */
	.section lyceo_lazy_slots,"awR"
	.p2align 3
	.quad .Lslot_\name
	.endm

/* A first call: %r11 holds the slot. The argument registers (and %rax, the vector-register count of a
   variadic call) are kept across the lookup, and the stack is as the caller left it when the function
   itself is entered. */
	.text
	.p2align 4
	.type lyceo_lazy_first_call, @function
lyceo_lazy_first_call:
	.cfi_startproc
	pushq %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq %rsp, %rbp
	.cfi_def_cfa_register %rbp
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	subq $136, %rsp  /* eight vector registers, and the call below on a 16-byte boundary */
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	movq %r11, %rdi
	call lyceo_lazy_resolve
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	popq %rbp
	.cfi_def_cfa %rsp, 8
	jmp *%r11
	.cfi_endproc
	.size lyceo_lazy_first_call, .-lyceo_lazy_first_call

/* The credential store's Secret Service client and the login bus. */
	lyceo_lazy dbus_bus_get_private, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_bus_register, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_close, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_get_is_connected, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_open_private, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_send_with_reply_and_block, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_set_exit_on_disconnect, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_connection_unref, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_error_free, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_error_init, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_append_args, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_iter_get_arg_type, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_iter_get_basic, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_iter_init, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_iter_next, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_iter_recurse, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_new_method_call, LYCEO_LAZY_DBUS
	lyceo_lazy dbus_message_unref, LYCEO_LAZY_DBUS

/* Host names (IDNA) and lower-casing; the names carry the library's version, as its headers give them. */
	lyceo_lazy U_ICU_ENTRY_POINT_RENAME(ucasemap_close), LYCEO_LAZY_ICU_UC
	lyceo_lazy U_ICU_ENTRY_POINT_RENAME(ucasemap_open), LYCEO_LAZY_ICU_UC
	lyceo_lazy U_ICU_ENTRY_POINT_RENAME(ucasemap_utf8ToLower), LYCEO_LAZY_ICU_UC
	lyceo_lazy U_ICU_ENTRY_POINT_RENAME(uidna_nameToASCII_UTF8), LYCEO_LAZY_ICU_UC
	lyceo_lazy U_ICU_ENTRY_POINT_RENAME(uidna_openUTS46), LYCEO_LAZY_ICU_UC

/* The computer-history database. */
	lyceo_lazy sqlite3_bind_int64, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_bind_text, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_busy_timeout, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_clear_bindings, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_close, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_column_bytes, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_column_int64, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_column_text, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_finalize, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_open_v2, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_prepare_v2, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_reset, LYCEO_LAZY_SQLITE
	lyceo_lazy sqlite3_step, LYCEO_LAZY_SQLITE

/* The Markdown command. */
	lyceo_lazy cmark_find_syntax_extension, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_iter_free, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_iter_get_node, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_iter_new, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_iter_next, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_free, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_get_title, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_get_type, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_get_url, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_get_user_data, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_set_literal, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_set_syntax_extension, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_node_set_user_data, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_attach_syntax_extension, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_feed, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_finish, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_free, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_get_syntax_extensions, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_parser_new, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_render_html, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_strbuf_put, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_syntax_extension_new, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_syntax_extension_set_html_render_func, LYCEO_LAZY_CMARK
	lyceo_lazy cmark_gfm_core_extensions_ensure_registered, LYCEO_LAZY_CMARK_EXTENSIONS

/* Screenshots and images (PNG): captures, the browser panel's. */
	lyceo_lazy spng_ctx_free, LYCEO_LAZY_SPNG
	lyceo_lazy spng_ctx_new, LYCEO_LAZY_SPNG
	lyceo_lazy spng_decode_image, LYCEO_LAZY_SPNG
	lyceo_lazy spng_decoded_image_size, LYCEO_LAZY_SPNG
	lyceo_lazy spng_encode_image, LYCEO_LAZY_SPNG
	lyceo_lazy spng_get_ihdr, LYCEO_LAZY_SPNG
	lyceo_lazy spng_get_png_buffer, LYCEO_LAZY_SPNG
	lyceo_lazy spng_get_trns, LYCEO_LAZY_SPNG
	lyceo_lazy spng_set_chunk_limits, LYCEO_LAZY_SPNG
	lyceo_lazy spng_set_ihdr, LYCEO_LAZY_SPNG
	lyceo_lazy spng_set_option, LYCEO_LAZY_SPNG
	lyceo_lazy spng_set_png_buffer, LYCEO_LAZY_SPNG
	lyceo_lazy spng_strerror, LYCEO_LAZY_SPNG

/* The diagnostics archive of the logs (ZIP). */
	lyceo_lazy zip_close, LYCEO_LAZY_ZIP
	lyceo_lazy zip_dir_add, LYCEO_LAZY_ZIP
	lyceo_lazy zip_discard, LYCEO_LAZY_ZIP
	lyceo_lazy zip_error_fini, LYCEO_LAZY_ZIP
	lyceo_lazy zip_error_init_with_code, LYCEO_LAZY_ZIP
	lyceo_lazy zip_error_strerror, LYCEO_LAZY_ZIP
	lyceo_lazy zip_file_add, LYCEO_LAZY_ZIP
	lyceo_lazy zip_open, LYCEO_LAZY_ZIP
	lyceo_lazy zip_source_file, LYCEO_LAZY_ZIP
	lyceo_lazy zip_source_free, LYCEO_LAZY_ZIP
	lyceo_lazy zip_strerror, LYCEO_LAZY_ZIP

/* The embedded front-end files, kept compressed. */
	lyceo_lazy BrotliDecoderCreateInstance, LYCEO_LAZY_BROTLI_DEC
	lyceo_lazy BrotliDecoderDecompressStream, LYCEO_LAZY_BROTLI_DEC
	lyceo_lazy BrotliDecoderDestroyInstance, LYCEO_LAZY_BROTLI_DEC

/* The X11 desktop that computer use looks at (the extensions' records are looked up by name there,
   in src/os_x11/x11_desktop.cpp, as data cannot go through a stub). */
	lyceo_lazy xcb_configure_window_checked, LYCEO_LAZY_XCB
	lyceo_lazy xcb_connect, LYCEO_LAZY_XCB
	lyceo_lazy xcb_connection_has_error, LYCEO_LAZY_XCB
	lyceo_lazy xcb_create_window_checked, LYCEO_LAZY_XCB
	lyceo_lazy xcb_destroy_window, LYCEO_LAZY_XCB
	lyceo_lazy xcb_disconnect, LYCEO_LAZY_XCB
	lyceo_lazy xcb_flush, LYCEO_LAZY_XCB
	lyceo_lazy xcb_generate_id, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_extension_data, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_file_descriptor, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_geometry, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_input_focus, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_property, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_property_value, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_property_value_length, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_selection_owner, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_setup, LYCEO_LAZY_XCB
	lyceo_lazy xcb_get_window_attributes, LYCEO_LAZY_XCB
	lyceo_lazy xcb_intern_atom, LYCEO_LAZY_XCB
	lyceo_lazy xcb_intern_atom_reply, LYCEO_LAZY_XCB
	lyceo_lazy xcb_poll_for_event, LYCEO_LAZY_XCB
	lyceo_lazy xcb_poll_for_reply, LYCEO_LAZY_XCB
	lyceo_lazy xcb_query_extension, LYCEO_LAZY_XCB
	lyceo_lazy xcb_query_extension_reply, LYCEO_LAZY_XCB
	lyceo_lazy xcb_query_tree, LYCEO_LAZY_XCB
	lyceo_lazy xcb_query_tree_children, LYCEO_LAZY_XCB
	lyceo_lazy xcb_query_tree_children_length, LYCEO_LAZY_XCB
	lyceo_lazy xcb_screen_next, LYCEO_LAZY_XCB
	lyceo_lazy xcb_send_event_checked, LYCEO_LAZY_XCB
	lyceo_lazy xcb_set_input_focus_checked, LYCEO_LAZY_XCB
	lyceo_lazy xcb_setup_roots_iterator, LYCEO_LAZY_XCB
	lyceo_lazy xcb_ewmh_init_atoms, LYCEO_LAZY_XCB_EWMH
	lyceo_lazy xcb_ewmh_init_atoms_replies, LYCEO_LAZY_XCB_EWMH
	lyceo_lazy xcb_screensaver_query_info, LYCEO_LAZY_XCB_SCREENSAVER
	lyceo_lazy xcb_res_client_id_value_next, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_client_id_value_value, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_client_id_value_value_length, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_query_client_ids, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_query_client_ids_ids_iterator, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_query_version, LYCEO_LAZY_XCB_RES
	lyceo_lazy xcb_res_query_version_reply, LYCEO_LAZY_XCB_RES

	.section .note.GNU-stack,"",@progbits
