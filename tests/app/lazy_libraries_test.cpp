// The stubs through which the program calls the libraries it opens on first use (app/lazy/), linked
// into this test program too: every library answers through them as it does when linked directly,
// with arguments of every kind (pointers, 64-bit integers, a variadic call with a double, strings),
// and stays open afterwards.

#include <brotli/decode.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <dbus/dbus.h>
#include <spng.h>
#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/late_library.hpp"
#include "lazy_libraries.h"
#include "lazy_sonames.h"

namespace {

#if defined(__x86_64__)

constexpr const char* kSonames[LYCEO_LAZY_COUNT] = {LYCEO_LAZY_SONAMES};

TEST(LazyLibraries, EachAnswersThroughItsStubAsWhenLinked) {
  // SQLite: a statement with a text and a 64-bit integer bound, stepped and read back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 || '!', ?2 + 1", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_text(st, 1, "lazy", -1, SQLITE_TRANSIENT), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_int64(st, 2, 0x7fff'ffff'0000LL), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "lazy!");
  EXPECT_EQ(sqlite3_column_int64(st, 1), 0x7fff'ffff'0001LL);
  EXPECT_EQ(sqlite3_finalize(st), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);

  // D-Bus: a variadic call carrying a string and a double, read back through the iterator.
  DBusMessage* message =
      dbus_message_new_method_call("org.example.Lazy", "/org/example", "org.example.Lazy", "M");
  ASSERT_NE(message, nullptr);
  const char* text = "first call";
  double number = 2.5;
  ASSERT_TRUE(dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_DOUBLE, &number,
                                       DBUS_TYPE_INVALID));
  DBusMessageIter it;
  ASSERT_TRUE(dbus_message_iter_init(message, &it));
  ASSERT_EQ(dbus_message_iter_get_arg_type(&it), DBUS_TYPE_STRING);
  const char* back = nullptr;
  dbus_message_iter_get_basic(&it, &back);
  EXPECT_STREQ(back, "first call");
  ASSERT_TRUE(dbus_message_iter_next(&it));
  double number_back = 0;
  dbus_message_iter_get_basic(&it, &number_back);
  EXPECT_EQ(number_back, 2.5);
  dbus_message_unref(message);
  DBusError error;
  dbus_error_init(&error);
  dbus_error_free(&error);

  // ICU: a host name to its ASCII form, and lower-casing.
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  char ascii[64] = {};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna,
                                                "b\xc3\xbc"
                                                "cher.example",
                                                -1, ascii, sizeof ascii, &info, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(std::string(ascii, length), "xn--bcher-kva.example");
  uidna_close(idna);
  UCaseMap* map = ucasemap_open("", 0, &status);
  char lower[16] = {};
  ucasemap_utf8ToLower(map, lower, sizeof lower, "LAZY", 4, &status);
  EXPECT_STREQ(lower, "lazy");
  ucasemap_close(map);

  // cmark-gfm with its extensions: Markdown to HTML.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  ASSERT_NE(cmark_find_syntax_extension("table"), nullptr);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  const char markdown[] = "*lazy*";
  cmark_parser_feed(parser, markdown, std::strlen(markdown));
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  EXPECT_STREQ(html, "<p><em>lazy</em></p>\n");
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);

  // spng, libzip and Brotli: their own error texts and a decoder made and dropped.
  spng_ctx* png = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_NE(png, nullptr);
  spng_ctx_free(png);
  EXPECT_NE(std::string(spng_strerror(SPNG_EOVERFLOW)), "");
  zip_error_t zip_error;
  zip_error_init_with_code(&zip_error, ZIP_ER_NOENT);
  EXPECT_NE(std::string(zip_error_strerror(&zip_error)), "");
  zip_error_fini(&zip_error);
  BrotliDecoderState* brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  ASSERT_NE(brotli, nullptr);
  BrotliDecoderDestroyInstance(brotli);
}

// A library that is no library at all, found first on the loader's path: asked first, the caller
// gets the loader's reason, which goes to the report once; a call made all the same never reaches
// the missing function but hands the program to its quit, and that thread waits there.
TEST(LazyLibrariesDeathTest, ABrokenLibraryIsAnsweredAsAnErrorAndAnUncheckedCallQuits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh start, which reads the loader's path
  char pattern[] = "/tmp/lazy-broken-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string soname = kSonames[LYCEO_LAZY_ZIP];
  {
    std::FILE* f = std::fopen((dir + "/" + soname).c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fputs("not a library\n", f);
    std::fclose(f);
  }
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  EXPECT_EXIT(
      {
        base::late::set_handlers({
            .report =
                [](std::string_view why) {
                  std::fprintf(stderr, "logged: %.*s\n", int(why.size()), why.data());
                },
            .cannot_answer =
                [](std::string_view why) {
                  std::fprintf(stderr, "quitting: %.*s\n", int(why.size()), why.data());
                  std::exit(3);
                },
        });
        auto why = base::late::unavailable(base::late::Library::zip);
        std::fprintf(stderr, "answered: %s\n", why ? why->c_str() : "(none)");
        (void)base::late::unavailable(base::late::Library::zip);  // reported once
        (void)zip_strerror(nullptr);
        std::exit(1);  // the call came back: it must not
      },
      ::testing::ExitedWithCode(3),
      "^logged: [^\n]*" + soname + "[^\n]*\nanswered: [^\n]*" + soname + "[^\n]*\nquitting: [^\n]*" + soname);
  ::unsetenv("LD_LIBRARY_PATH");
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
