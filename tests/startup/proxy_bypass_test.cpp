#include "startup/proxy_bypass.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kHosts = {"127.0.0.1", "localhost", "::1",      "web.test",
                                         "gw.test",   "cat.test",  ".cat.test"};
const std::string kAll = "127.0.0.1,localhost,::1,web.test,gw.test,cat.test,.cat.test";

TEST(ProxyBypass, MergeTable) {
  struct Case {
    std::string current;
    std::string expected;
  };
  const Case cases[] = {
      {"", kAll},
      {" , ,\t,\n", kAll},
      // Trimmed, empty entry dropped, capitals match ignoring ASCII case.
      {"  corp.example  ,,LOCALHOST",
       "corp.example,LOCALHOST,127.0.0.1,::1,web.test,gw.test,cat.test,.cat.test"},
      // Entries are compared whole.
      {"127.0.0.1:8080,*.localhost,localhost.", "127.0.0.1:8080,*.localhost,localhost.," + kAll},
      // Existing entries keep their order and letters; present hosts are not appended again.
      {"gw.test,b.example,127.0.0.1",
       "gw.test,b.example,127.0.0.1,localhost,::1,web.test,cat.test,.cat.test"},
      // Unicode white space (no-break space, ideographic space) is trimmed.
      {"\xC2\xA0"
       "a.example\xE3\x80\x80",
       "a.example," + kAll},
      // Not valid UTF-8: counts as empty.
      {"a.example,\xFF", kAll},
      // Non-ASCII letters are not folded.
      {"WEB.TEST,Ä.test", "WEB.TEST,Ä.test,127.0.0.1,localhost,::1,gw.test,cat.test,.cat.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup::merged_no_proxy(c.current, kHosts), c.expected) << "input: " << c.current;
    // A second merge leaves the value unchanged.
    EXPECT_EQ(startup::merged_no_proxy(c.expected, kHosts), c.expected);
  }
}

TEST(ProxyBypass, HostListOrder) {
  auto hosts = startup::bypass_hosts();
  ASSERT_EQ(hosts.size(), 7u);
  EXPECT_EQ(hosts[0], "127.0.0.1");
  EXPECT_EQ(hosts[1], "localhost");
  EXPECT_EQ(hosts[2], "::1");
  EXPECT_FALSE(hosts[3].empty());
  EXPECT_FALSE(hosts[4].empty());
  EXPECT_EQ(hosts[6], "." + hosts[5]);
}

// The environment is changed in a child so the test process keeps its own.
int in_child(void (*body)()) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProxyBypass, BothVariablesAreMergedEachOnItsOwn) {
  EXPECT_EQ(in_child([] {
              unsetenv("NO_PROXY");
              setenv("no_proxy", " only.lower ,", 1);
              startup::merge_proxy_bypass();
              std::string all;
              for (const auto& h : startup::bypass_hosts())
                all += (all.empty() ? "" : ",") + h;
              const char* upper = std::getenv("NO_PROXY");
              const char* lower = std::getenv("no_proxy");
              if (!upper || !lower || upper != all || lower != "only.lower," + all)
                _exit(2);
            }),
            0);
}

TEST(ProxyBypass, ValueIsRewrittenEvenWhenNothingIsMissing) {
  EXPECT_EQ(in_child([] {
              setenv("LYCEO_TEST_NO_PROXY", " a ,, b ", 1);
              startup::merge_no_proxy("LYCEO_TEST_NO_PROXY", std::vector<std::string>{"A", "b"});
              const char* v = std::getenv("LYCEO_TEST_NO_PROXY");
              if (!v || std::string(v) != "a,b")
                _exit(2);
            }),
            0);
}

}  // namespace
