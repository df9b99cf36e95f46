// The remembered session against a real credential store: the files kind in a temporary folder, made
// the process's default for each test.

#include "lyceo/keychain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "logging/logging.hpp"

namespace {

namespace fs = std::filesystem;
namespace creds = os::credentials;

constexpr std::string_view kService = "org.example.lyceo.lyceo-session";
constexpr std::string_view kBackend = "verizorodar_uva::lyceo::keychain::backend";
constexpr std::string_view kKeychain = "verizorodar_uva::lyceo::keychain";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "keychain-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Line {
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& line) {
  return os << line.target << ": " << line.message;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { use_store({}); }
  void TearDown() override { creds::set_default_store(nullptr); }

  void use_store(creds::StoreOptions options) {
    store = creds::file_store(temp.path / "credentials");
    creds::set_default_store(store, options);
  }

  creds::Entry raw_entry() {
    auto entry = creds::open_entry(store, kService, "student");
    EXPECT_TRUE(entry) << entry.error();
    return std::move(*entry);
  }
  void put_raw(std::string_view secret) { ASSERT_TRUE(raw_entry().write_secret(secret)); }
  std::optional<std::string> raw() {
    auto read = raw_entry().read_secret();
    if (!read)
      return std::nullopt;
    return std::string(read->expose());
  }

  // The module's warnings (and anything else it logs) since the capture began.
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& event : capture.events()) {
      if (event.target.starts_with(kKeychain))
        out.push_back({event.target, event.message});
    }
    return out;
  }
  std::string all_text() const {
    std::string out;
    for (const auto& event : capture.events())
      out += event.line + "\n";
    return out;
  }

  TempDir temp;
  std::shared_ptr<const creds::Store> store;
  logging::ScopedCapture capture;
};

std::string token_of(std::size_t size, char c = 'T') {
  return std::string(size, c);
}

TEST_F(KeychainTest, NothingStoredReadsAsNoneAndDeletesSilently) {
  EXPECT_FALSE(lyceo::keychain::load_session(kService));
  lyceo::keychain::delete_session(kService);
  EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(KeychainTest, WritesTheCompactSecretAndReadsItBack) {
  ASSERT_TRUE(lyceo::keychain::store_session(kService, "alice_01", base::Secret("tok-1")));
  EXPECT_EQ(raw(), R"({"username":"alice_01","token":"tok-1"})");

  // A second write replaces the first: one entry, the second secret.
  ASSERT_TRUE(lyceo::keychain::store_session(kService, "bob", base::Secret("tok-2")));
  EXPECT_EQ(raw(), R"({"username":"bob","token":"tok-2"})");
  auto loaded = lyceo::keychain::load_session(kService);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->username, "bob");
  EXPECT_EQ(loaded->token.expose(), "tok-2");

  // Quotation marks and backslashes are printable: written escaped, read back equal.
  const std::string tricky = R"(a"b\c"\)";
  ASSERT_TRUE(lyceo::keychain::store_session(kService, "carol", base::Secret(tricky)));
  EXPECT_EQ(raw(), R"({"username":"carol","token":"a\"b\\c\"\\"})");
  EXPECT_EQ(lyceo::keychain::load_session(kService)->token.expose(), tricky);

  lyceo::keychain::delete_session(kService);
  EXPECT_FALSE(raw());
  EXPECT_FALSE(lyceo::keychain::load_session(kService));
  EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(KeychainTest, ReadsStoredSecretsByTheRules) {
  struct Case {
    const char* name;
    std::string secret;
    std::optional<std::pair<std::string, std::string>> expected;
    bool unreadable_warning = false;
  };
  const std::string longest = token_of(4096);
  const Case cases[] = {
      {"canonical", R"({"username":"alice","token":"t0k"})", {{"alice", "t0k"}}},
      {"other order", R"({"token":"t0k","username":"alice"})", {{"alice", "t0k"}}},
      {"another member",
       R"({"username":"alice","remember":true,"token":"t0k","x":[1,{"y":null}]})",
       {{"alice", "t0k"}}},
      {"array form", R"(["alice","t0k"])", {{"alice", "t0k"}}},
      {"white space around",
       " \n{ \"username\" : \"alice\" ,\t\"token\" : \"t0k\" }\r\n ",
       {{"alice", "t0k"}}},
      {"escaped token", R"({"username":"alice","token":"\u0041\"\\"})", {{"alice", "A\"\\"}}},
      {"token of 4096 bytes", R"({"username":"alice","token":")" + longest + "\"}", {{"alice", longest}}},
      // Well-formed but outside the rules: none, no log line.
      {"capital letter", R"({"username":"Alice","token":"t0k"})", std::nullopt},
      {"trailing space in the name", R"({"username":"alice ","token":"t0k"})", std::nullopt},
      {"name too short", R"({"username":"al","token":"t0k"})", std::nullopt},
      {"token of 4097 bytes", R"({"username":"alice","token":")" + token_of(4097) + "\"}", std::nullopt},
      {"empty token", R"({"username":"alice","token":""})", std::nullopt},
      {"space in the token", R"({"username":"alice","token":"t 0k"})", std::nullopt},
      {"non-ASCII token", R"({"username":"alice","token":"t\u00e9k"})", std::nullopt},
      {"control character in the token", R"({"username":"alice","token":"t\tk"})", std::nullopt},
      // Not the expected JSON: the warning without the reader's text.
      {"not JSON", "alice:t0k", std::nullopt, true},
      {"no token", R"({"username":"alice"})", std::nullopt, true},
      {"token twice", R"({"username":"alice","token":"a","token":"b"})", std::nullopt, true},
      {"name twice", R"({"username":"alice","username":"bob","token":"t0k"})", std::nullopt, true},
      {"token not a string", R"({"username":"alice","token":42})", std::nullopt, true},
      {"array of one", R"(["alice"])", std::nullopt, true},
      {"array of three", R"(["alice","t0k","x"])", std::nullopt, true},
      {"something after the value", R"({"username":"alice","token":"t0k"} x)", std::nullopt, true},
      {"two values", R"({"username":"alice","token":"t0k"}{})", std::nullopt, true},
      {"a string", R"("alice")", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture own;
    put_raw(c.secret);
    auto loaded = lyceo::keychain::load_session(kService);
    if (c.expected) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->username, c.expected->first);
      EXPECT_EQ(loaded->token.expose(), c.expected->second);
    } else {
      EXPECT_FALSE(loaded);
    }
    std::vector<Line> seen;
    for (const auto& event : own.events()) {
      if (event.target.starts_with(kKeychain)) {
        seen.push_back({event.target, event.message});
        EXPECT_EQ(event.level, logging::Level::warn);
        EXPECT_TRUE(event.fields.empty()) << "the reader's text stays out of the log";
      }
    }
    if (c.unreadable_warning)
      EXPECT_EQ(seen, (std::vector<Line>{{std::string(kKeychain), "Lyceo keychain entry is unreadable"}}));
    else
      EXPECT_EQ(seen, std::vector<Line>{});
    // The reader never deletes what it refuses.
    EXPECT_EQ(raw(), c.secret);
  }
}

TEST_F(KeychainTest, ASecretThatIsNotTextCouldNotBeRead) {
  put_raw("{\"username\":\"alice\",\"token\":\"t\xff\xfe\"}");
  EXPECT_FALSE(lyceo::keychain::load_session(kService));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], (Line{std::string(kBackend), "Lyceo keychain entry could not be read"}));
}

TEST_F(KeychainTest, StoreFailuresAreWarningsWithTheStoresText) {
  // A store that refuses the secret for its size: false, a warning, the old entry kept.
  ASSERT_TRUE(lyceo::keychain::store_session(kService, "alice", base::Secret("short")));
  use_store({.max_secret = 200});
  const std::string long_token = token_of(4096, 'S');
  EXPECT_FALSE(lyceo::keychain::store_session(kService, "alice", base::Secret(long_token)));
  EXPECT_EQ(lines(), (std::vector<Line>{{std::string(kBackend), "Lyceo keychain entry could not be saved"}}));
  EXPECT_EQ(raw(), R"({"username":"alice","token":"short"})");

  // An entry that is not a file: reading and deleting fail with their own warnings.
  use_store({});
  fs::path entry_file;
  for (const auto& item : fs::directory_iterator(temp.path / "credentials")) {
    if (item.path().extension() == ".entry")
      entry_file = item.path();
  }
  ASSERT_FALSE(entry_file.empty());
  fs::remove(entry_file);
  fs::create_directory(entry_file);
  EXPECT_FALSE(lyceo::keychain::load_session(kService));
  lyceo::keychain::delete_session(kService);
  EXPECT_FALSE(lyceo::keychain::store_session(kService, "alice", base::Secret("again")));
  EXPECT_EQ(lines(), (std::vector<Line>{{std::string(kBackend), "Lyceo keychain entry could not be saved"},
                                        {std::string(kBackend), "Lyceo keychain entry could not be read"},
                                        {std::string(kBackend), "Lyceo keychain entry could not be deleted"},
                                        {std::string(kBackend), "Lyceo keychain entry could not be saved"}}));
  for (const auto& event : capture.events()) {
    if (event.target == kBackend) {
      ASSERT_EQ(event.fields.size(), 1u);
      EXPECT_EQ(event.fields[0].first, "error");
      EXPECT_FALSE(event.fields[0].second.empty());
    }
  }
  EXPECT_EQ(all_text().find(long_token.substr(0, 64)), std::string::npos);
  EXPECT_EQ(all_text().find("short"), std::string::npos);
}

TEST_F(KeychainTest, AnUnavailableStoreGivesNothingAndKeepsNothing) {
  struct Setup {
    const char* name;
    std::shared_ptr<const creds::Store> store;
  };
  const fs::path plain = temp.path / "plain-file";
  std::ofstream(plain) << "x";
  const Setup setups[] = {{"not configured", nullptr}, {"folder is a file", creds::file_store(plain)}};
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.name);
    logging::ScopedCapture own;
    creds::set_default_store(s.store);
    EXPECT_FALSE(lyceo::keychain::load_session(kService));
    EXPECT_FALSE(lyceo::keychain::store_session(kService, "alice", base::Secret("t0k")));
    lyceo::keychain::delete_session(kService);
    EXPECT_FALSE(lyceo::keychain::open_entry(kService));
    std::size_t warnings = 0;
    for (const auto& event : own.events()) {
      if (event.target.starts_with(kKeychain)) {
        EXPECT_EQ(event.target, kBackend);
        EXPECT_EQ(event.message, "Lyceo keychain is unavailable");
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 4u);
  }
}

// A session remembered while the other kind of store served (the files, on a start without the
// desktop's service) is moved into the store in use at start, so it is read, and deleted from both by
// a forget or a sign-out, never left behind with a live token.
TEST_F(KeychainTest, ASessionInTheStoreOfAFormerStartIsMovedAndDeletedFromBoth) {
  auto former = creds::file_store(temp.path / "former");
  creds::set_default_store(store, {}, {former});
  auto former_entry = creds::open_entry(former, kService, "student");
  ASSERT_TRUE(former_entry) << former_entry.error();
  ASSERT_TRUE(former_entry->write_secret(R"({"username":"alice_01","token":"tok-old"})"));

  lyceo::keychain::adopt_session(kService);
  EXPECT_EQ(raw(), R"({"username":"alice_01","token":"tok-old"})");
  EXPECT_EQ(former_entry->read_secret().error().kind, creds::ErrorKind::no_entry);
  auto loaded = lyceo::keychain::load_session(kService);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token.expose(), "tok-old");
  EXPECT_EQ(lines(), (std::vector<Line>{{std::string(kBackend),
                                         "Lyceo keychain entry moved into the credential store in use"}}));

  // Written again by a start without the service, and also in the store in use: a deletion clears both.
  ASSERT_TRUE(former_entry->write_secret(R"({"username":"alice_01","token":"tok-other"})"));
  lyceo::keychain::delete_session(kService);
  EXPECT_FALSE(raw());
  EXPECT_EQ(former_entry->read_secret().error().kind, creds::ErrorKind::no_entry);

  // Nothing to move: nothing logged.
  logging::ScopedCapture quiet;
  lyceo::keychain::adopt_session(kService);
  for (const auto& event : quiet.events())
    EXPECT_FALSE(event.target.starts_with(kKeychain)) << event.message;
}

}  // namespace
