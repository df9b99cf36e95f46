#include "os/system_proxy.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "os/proxy_standin.hpp"
#include "os/system_proxy_platform.hpp"

namespace {

using namespace windows_proxy;
using proxytest::StandinStack;
using namespace std::chrono_literals;

net::Url url(std::string_view text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
}

Resolution proxy(std::string u) {
  return SystemProxy::proxy(std::move(u));
}
Resolution direct() {
  return SystemProxy::direct();
}
Resolution error(SystemProxyError e) {
  return std::unexpected(e);
}

std::string show(const Resolution& r) {
  if (!r)
    return std::string(to_string(r.error()));
  return r->kind == SystemProxy::Kind::Direct ? "Direct" : "Proxy " + r->url;
}

RawIeProxyConfig raw(std::optional<std::u16string> proxy, std::optional<std::u16string> bypass = std::nullopt,
                     bool auto_detect = false, std::optional<std::u16string> script = std::nullopt) {
  RawIeProxyConfig r;
  r.auto_detect = auto_detect;
  if (proxy)
    r.proxy = WideBuffer::of(*proxy);
  if (bypass)
    r.proxy_bypass = WideBuffer::of(*bypass);
  if (script)
    r.auto_config_url = WideBuffer::of(*script);
  return r;
}

SharedPermit a_permit() {
  static auto pool = PermitPool::create(1000);
  return *pool->try_acquire();
}

// --- The matching rules -----------------------------------------------------------------------------

TEST(ProxyRules, BypassMatchTable) {
  struct Case {
    std::string_view list, host;
    bool match;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.Example.COM", true},
      {"example.com", "badexample.com", false},
      {"*", "anything.org", true},
      {"a.org, *.example.com", "x.example.com", true},
      {"*.example.com", "example.com", true},  // "*." and dots are stripped
      {"..example.com", "example.com", true},
      {"a.org\tb.org\nc.org", "c.org", true},
      {"example.com:443", "example.com", true},
      {"example.com:8080", "example.com", false},
      {"[::1]", "[::1]", false},  // its ":" is not followed by 443
      {"[::1]:443", "[::1]", true},
      {"*.", "x.org", false},  // nothing left of the item
      {"", "x.org", false},
      {",,", "x.org", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypass_match(c.list, c.host), c.match) << c.list << " / " << c.host;
}

TEST(ProxyRules, WildcardMatchTable) {
  struct Case {
    std::string_view pattern, subject;
    bool match;
  } cases[] = {
      {"*.example.com", "API.example.com", true},
      {"*.example.com", "example.com", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"host?", "hostx", false},
      {"host?", "host?", true},
      {"*:443", "x.org:443", true},
      {"**a", "a", true},
      {"https://*", "https://x.org:443", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.subject), c.match) << c.pattern << " / " << c.subject;
}

TEST(ProxyRules, ParseDestinationTable) {
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  } cases[] = {
      {"HTTP://Proxy.Example:8080", "http://proxy.example:8080/"},
      {"https://proxy.example:443/", "https://proxy.example/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
      {"http://10.0.0.1:80", "http://10.0.0.1/"},
      {"socks5://proxy:1080", std::nullopt},
      {"http://user:pw@proxy:8080", std::nullopt},
      {"http://user@proxy:8080", std::nullopt},
      {"http://proxy:8080/path", std::nullopt},
      {"http://proxy:8080/?q", std::nullopt},
      {"http://proxy:8080/#f", std::nullopt},
      {"http://proxy:0", std::nullopt},
      {"http://pro xy:80", std::nullopt},
      {"http://proxy:80\n", std::nullopt},
      {"not a url", std::nullopt},
      {"http://" + std::string(2048, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_destination(c.text);
    if (c.normalised)
      EXPECT_EQ(r, *c.normalised) << c.text;
    else
      EXPECT_EQ(r, std::unexpected(SystemProxyError::Unsupported)) << c.text;
  }
}

// --- The decision from static settings --------------------------------------------------------------

TEST(ProxyDecision, StaticSettingsTable) {
  struct Case {
    const char* name;
    std::string destination;
    std::optional<std::string> proxy;
    std::string bypass;
    Resolution expected;
  } cases[] = {
      {"no proxy list", "https://api.example.com", std::nullopt, "", direct()},
      {"blank proxy list", "https://api.example.com", " \t ", "", direct()},
      {"only separators", "https://api.example.com", " ; ", "", error(SystemProxyError::Unsupported)},
      {"host and port", "https://api.example.com", "proxy.corp:8080", "", proxy("http://proxy.corp:8080/")},
      {"with scheme", "https://api.example.com", "https://proxy.corp:8443", "",
       proxy("https://proxy.corp:8443/")},
      {"two plain entries", "https://api.example.com", "a:1;b:2", "", error(SystemProxyError::Unsupported)},
      {"http and https", "https://api.example.com", "http=h:80;https=s:3128", "", proxy("http://s:3128/")},
      {"keys case and spaces", "https://api.example.com", " HTTP = h:80 ; HTTPS = s:3128 ", "",
       proxy("http://s:3128/")},
      {"only http and ftp", "https://api.example.com", "http=h:80;ftp=f:21", "", direct()},
      {"socks only", "https://api.example.com", "socks=s:1080", "", error(SystemProxyError::Unsupported)},
      {"plain next to https", "https://api.example.com", "p:1;https=s:2", "",
       error(SystemProxyError::Unsupported)},
      {"two https", "https://api.example.com", "https=a:1;https=b:2", "",
       error(SystemProxyError::Unsupported)},
      {"credentials in entry", "https://api.example.com", "http://u:p@proxy:8080", "",
       error(SystemProxyError::Unsupported)},
      {"path in entry", "https://api.example.com", "proxy:8080/x", "", error(SystemProxyError::Unsupported)},
      {"value with =", "https://api.example.com", "https=a=b", "", error(SystemProxyError::Unsupported)},
      {"<local> single label", "https://intranet", "p:1", "<local>", direct()},
      {"<LOCAL> single label", "https://intranet", "p:1", "<LOCAL>", direct()},
      {"<local> dotted host, next decides", "https://api.example.com", "p:1", "<local>;*.example.com",
       direct()},
      {"<local> dotted host, no other", "https://api.example.com", "p:1", "<local>", proxy("http://p:1/")},
      {"wildcard other case", "https://API.Example.com", "p:1", "*.EXAMPLE.com", direct()},
      {"bypass host:443", "https://api.example.com", "p:1", "api.example.com:443", direct()},
      {"bypass https://host", "https://api.example.com", "p:1", " ; https://api.example.com ;", direct()},
      {"bypass https://host:443", "https://api.example.com", "p:1", "https://*:443", direct()},
      {"bypass not matching", "https://api.example.com", "p:1", "other.com;*.org", proxy("http://p:1/")},
  };
  for (const auto& c : cases) {
    IeProxyConfig settings;
    settings.proxy = c.proxy;
    settings.proxy_bypass = c.bypass;
    EXPECT_EQ(show(proxy_for_url(settings, url(c.destination), a_permit(), {})), show(c.expected)) << c.name;
  }
}

TEST(ProxyEntry, EntryTable) {
  EXPECT_EQ(show(proxy_entry_url("  proxy:3128 ")), "Proxy http://proxy:3128/");
  EXPECT_EQ(show(proxy_entry_url("")), "Unsupported");
  EXPECT_EQ(show(proxy_entry_url("a;b")), "Unsupported");
  EXPECT_EQ(show(proxy_entry_url("a=b")), "Unsupported");
  EXPECT_EQ(show(proxy_entry_url("ftp://proxy:21")), "Unsupported");
}

// --- Settings conversion ----------------------------------------------------------------------------

TEST(ProxySettings, ConversionAndLimits) {
  StandinStack stack;
  EXPECT_EQ(ie_proxy_config(stack), IeProxyConfig{});  // no settings for the user

  stack.settings = std::unexpected(ErrorCode{5});
  EXPECT_EQ(ie_proxy_config(stack), std::unexpected(SystemProxyError::Unavailable));

  stack.settings = raw(u"p:1", u"<local>", true, u"");
  auto got = ie_proxy_config(stack);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      (IeProxyConfig{
          .auto_detect = true, .auto_config_url = std::nullopt, .proxy = "p:1", .proxy_bypass = "<local>"}));

  // Non-ASCII text survives the conversion.
  stack.settings = raw(u"pr\u00f6xy.example:1");
  EXPECT_EQ(ie_proxy_config(stack)->proxy, "pr\xc3\xb6xy.example:1");

  // The terminator must lie within the first 32,768 units.
  stack.settings = raw(std::u16string(32767, u'a'));
  EXPECT_TRUE(ie_proxy_config(stack));
  stack.settings = raw(std::u16string(32768, u'a'));
  EXPECT_EQ(ie_proxy_config(stack), std::unexpected(SystemProxyError::Unsupported));
  RawIeProxyConfig unterminated;
  unterminated.proxy_bypass = WideBuffer{u"abc"};
  stack.settings = unterminated;
  EXPECT_EQ(ie_proxy_config(stack), std::unexpected(SystemProxyError::Unsupported));

  // A lone surrogate is not text.
  std::u16string lone = u"p";
  lone.push_back(char16_t(0xD800));
  stack.settings = raw(std::nullopt, std::nullopt, false, lone);
  EXPECT_EQ(ie_proxy_config(stack), std::unexpected(SystemProxyError::Unsupported));
}

// --- The whole blocking resolution ------------------------------------------------------------------

TEST(ProxyDetect, NoProxyVariablesDecideFirst) {
  auto stack = std::make_shared<StandinStack>();
  stack->settings = raw(u"p:1");
  auto run = [&](std::map<std::string, std::string> vars, std::string_view dest) {
    return show(detect_system_proxy(url(dest), a_permit(),
                                    Sources{.env = env_of(std::move(vars)), .platform = stack}));
  };
  EXPECT_EQ(run({{"no_proxy", "example.com"}}, "https://api.example.com"), "Direct");
  EXPECT_EQ(run({{"no_proxy", "*"}}, "https://anything.org"), "Direct");
  EXPECT_EQ(run({{"no_proxy", "  "}, {"NO_PROXY", "example.com"}}, "https://example.com"), "Direct");
  EXPECT_EQ(run({{"no_proxy", "\xff"}, {"NO_PROXY", "example.com"}}, "https://example.com"), "Direct");
  // A set `no_proxy` hides `NO_PROXY`.
  EXPECT_EQ(run({{"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}}, "https://example.com"),
            "Proxy http://p:1/");
  // IPv6 destinations are matched in brackets.
  EXPECT_EQ(run({{"no_proxy", "[::1]:443"}}, "https://[::1]:9000"), "Direct");
  // Bypassed destinations never read the settings.
  const auto calls = stack->seen().calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "settings"), 1);

  EXPECT_EQ(bypass_list(env_of({{"NO_PROXY", " "}})), " ");
  EXPECT_EQ(bypass_list(env_of({{"no_proxy", " a "}})), " a ");
  EXPECT_EQ(bypass_list(env_of({})), "");
}

TEST(ProxyDetect, UserWithoutSettingsGoesDirect) {
  auto stack = std::make_shared<StandinStack>();
  EXPECT_EQ(show(detect_system_proxy(url("https://api.example.com"), a_permit(),
                                     Sources{.env = env_of({}), .platform = stack})),
            "Direct");
}

// --- The automatic lookup through the stand-in stack ------------------------------------------------

struct LookupCase {
  const char* name;
  std::function<void(StandinStack&)> script;
  bool auto_detect = true;
  std::optional<std::string> script_url;
  std::optional<std::string> static_proxy;
  std::string expected;
};

TEST(ProxyLookup, OutcomesTable) {
  using C = StandinStack::Completion;
  const LookupCase cases[] = {
      {"script proxy",
       [](StandinStack& s) { s.result.entries = {StandinStack::entry(1, u"proxy.corp", 8080)}; }, false,
       "https://wpad.corp/proxy.pac", std::nullopt, "Proxy http://proxy.corp:8080/"},
      {"https proxy",
       [](StandinStack& s) { s.result.entries = {StandinStack::entry(2, u"PROXY.corp", 443)}; }, true,
       std::nullopt, std::nullopt, "Proxy https://proxy.corp/"},
      {"direct entry", [](StandinStack& s) { s.result.entries = {StandinStack::direct_entry()}; }, true,
       std::nullopt, std::nullopt, "Direct"},
      {"ipv6 host bracketed",
       [](StandinStack& s) { s.result.entries = {StandinStack::entry(1, u"fd00::1", 3128)}; }, true,
       std::nullopt, std::nullopt, "Proxy http://[fd00::1]:3128/"},
      {"proxy then direct",
       [](StandinStack& s) {
         s.result.entries = {StandinStack::entry(1, u"p", 1), StandinStack::direct_entry()};
       },
       true, std::nullopt, std::nullopt, "Unsupported"},
      {"no entries", [](StandinStack&) {}, true, std::nullopt, std::nullopt, "Unsupported"},
      {"socks answer", [](StandinStack& s) { s.result.entries = {StandinStack::entry(4, u"s", 1080)}; }, true,
       std::nullopt, std::nullopt, "Unsupported"},
      {"port zero", [](StandinStack& s) { s.result.entries = {StandinStack::entry(1, u"p", 0)}; }, true,
       std::nullopt, std::nullopt, "Unsupported"},
      {"no host",
       [](StandinStack& s) {
         auto e = StandinStack::entry(1, u"p", 1);
         e.host.reset();
         s.result.entries = {e};
       },
       true, std::nullopt, std::nullopt, "Unsupported"},
      {"result query times out", [](StandinStack& s) { s.result_code = kErrorTimeout; }, true, std::nullopt,
       std::nullopt, "Timeout"},
      {"result query fails", [](StandinStack& s) { s.result_code = 6; }, true, std::nullopt, std::nullopt,
       "Unavailable"},
      {"detection finds nothing, static proxy used",
       [](StandinStack& s) {
         s.completion = C::request_error;
         s.error_info = StandinStack::async_error(kErrorAutodetectionFailed);
       },
       true, std::nullopt, "p:1", "Proxy http://p:1/"},
      {"script finds nothing",
       [](StandinStack& s) {
         s.completion = C::request_error;
         s.error_info = StandinStack::async_error(kErrorAutodetectionFailed);
       },
       true, "http://wpad/x.pac", "p:1", "Unavailable"},
      {"request error timeout",
       [](StandinStack& s) {
         s.completion = C::request_error;
         s.error_info = StandinStack::async_error(kErrorTimeout);
       },
       true, std::nullopt, "p:1", "Timeout"},
      {"request error, short information",
       [](StandinStack& s) {
         s.completion = C::request_error;
         s.error_info = {1, 2, 3};
       },
       true, std::nullopt, "p:1", "Unavailable"},
      {"request error, no information", [](StandinStack& s) { s.completion = C::request_error; }, true,
       std::nullopt, "p:1", "Unavailable"},
      {"resolver: detection failed", [](StandinStack& s) { s.create_code = kErrorAutodetectionFailed; }, true,
       std::nullopt, "p:1", "Proxy http://p:1/"},
      {"resolver: timeout", [](StandinStack& s) { s.create_code = kErrorTimeout; }, true, std::nullopt, "p:1",
       "Timeout"},
      {"resolver: other", [](StandinStack& s) { s.create_code = 87; }, true, std::nullopt, "p:1",
       "Unavailable"},
      {"open fails", [](StandinStack& s) { s.open_ok = false; }, true, std::nullopt, "p:1", "Unavailable"},
      {"time-outs refused", [](StandinStack& s) { s.timeouts_ok = false; }, true, std::nullopt, "p:1",
       "Unavailable"},
      {"callback refused", [](StandinStack& s) { s.callback_ok = false; }, true, std::nullopt, "p:1",
       "Unavailable"},
      {"context refused", [](StandinStack& s) { s.context_ok = false; }, true, std::nullopt, "p:1",
       "Unavailable"},
      {"request: timeout", [](StandinStack& s) { s.request_code = kErrorTimeout; }, true, std::nullopt, "p:1",
       "Timeout"},
      {"request: not detected", [](StandinStack& s) { s.request_code = kErrorAutodetectionFailed; }, true,
       std::nullopt, "p:1", "Proxy http://p:1/"},
      {"request: success code is not pending", [](StandinStack& s) { s.request_code = 0; }, true,
       std::nullopt, "p:1", "Unavailable"},
      {"script with credentials", [](StandinStack&) {}, false, "https://u:p@wpad/x.pac", std::nullopt,
       "Unsupported"},
      {"script not http", [](StandinStack&) {}, false, "file:///etc/x.pac", std::nullopt, "Unsupported"},
      {"script unparsable", [](StandinStack&) {}, false, "::", std::nullopt, "Unsupported"},
      {"duplicate completion, first wins",
       [](StandinStack& s) {
         s.result.entries = {StandinStack::entry(1, u"p", 9)};
         s.duplicate_completion = true;
       },
       true, std::nullopt, std::nullopt, "Proxy http://p:9/"},
  };
  for (const auto& c : cases) {
    auto stack = std::make_shared<StandinStack>();
    c.script(*stack);
    IeProxyConfig settings{
        .auto_detect = c.auto_detect, .auto_config_url = c.script_url, .proxy = c.static_proxy};
    const Sources sources{.env = env_of({}), .platform = stack, .lookup_wait = 2s};
    EXPECT_EQ(show(proxy_for_url(settings, url("https://api.example.com/"), a_permit(), sources)), c.expected)
        << c.name;
    const auto seen = stack->seen();
    if (!seen.calls.empty() && seen.calls.front() == "open" && stack->open_ok) {
      // Every opened session closes again.
      EXPECT_EQ(seen.calls.back(), "close session") << c.name;
    }
  }
}

TEST(ProxyLookup, AsksTheStackAsItExpects) {
  auto stack = std::make_shared<StandinStack>();
  stack->result.entries = {StandinStack::entry(1, u"p", 1)};
  const Sources sources{.env = env_of({}), .platform = stack};

  // Automatic detection.
  IeProxyConfig detect{.auto_detect = true};
  ASSERT_TRUE(proxy_for_url(detect, url("https://Api.Example.com:8443"), a_permit(), sources));
  auto seen = stack->seen();
  EXPECT_EQ(seen.agent, u"Brevaro-SystemProxy/1");
  EXPECT_EQ(seen.access_type, kAccessTypeNoProxy);
  EXPECT_EQ(seen.open_flags, kFlagAsync);
  EXPECT_EQ(seen.timeouts, (std::vector<int>{2000, 2000, 2000, 2000}));
  EXPECT_EQ(seen.notifications, 0x1200800u);
  EXPECT_EQ(seen.url, u"https://api.example.com:8443/");
  EXPECT_EQ(seen.options.flags, 1u);
  EXPECT_EQ(seen.options.auto_detect_flags, 3u);
  EXPECT_EQ(seen.options.auto_config_url, nullptr);
  EXPECT_FALSE(seen.options.auto_logon_if_challenged);
  EXPECT_EQ(seen.results_freed, 1);
  ASSERT_TRUE(stack->wait_closings(1));
  EXPECT_EQ(stack->seen().calls,
            (std::vector<std::string>{"open", "timeouts", "callback", "resolver", "context", "lookup",
                                      "result", "close resolver", "close session"}));

  // A script URL wins over detection and reaches the stack unaltered.
  auto stack2 = std::make_shared<StandinStack>();
  stack2->result.entries = {StandinStack::direct_entry()};
  IeProxyConfig both{.auto_detect = true, .auto_config_url = "HTTP://WPAD.corp/a b.pac"};
  EXPECT_EQ(show(proxy_for_url(both, url("https://x.org"), a_permit(),
                               Sources{.env = env_of({}), .platform = stack2})),
            "Direct");
  seen = stack2->seen();
  EXPECT_EQ(seen.options.flags, 2u);
  EXPECT_EQ(seen.options.auto_detect_flags, 0u);
  EXPECT_EQ(seen.script_url, u"HTTP://WPAD.corp/a b.pac");
}

TEST(ProxyLookup, NoAnswerWithinTheWaitIsTimeoutAndLateNotificationsAreIgnored) {
  auto stack = std::make_shared<StandinStack>();
  stack->result.entries = {StandinStack::entry(1, u"late", 1)};
  stack->completion_delay = 300ms;  // after the waiter has given up
  IeProxyConfig settings{.auto_detect = true, .proxy = "p:1"};
  auto pool = PermitPool::create(1);
  {
    auto permit = *pool->try_acquire();
    const Sources sources{.env = env_of({}), .platform = stack, .lookup_wait = 50ms};
    EXPECT_EQ(show(proxy_for_url(settings, url("https://x.org"), permit, sources)), "Timeout");
  }
  // The lookup context still holds the permit until the stack lets go of it.
  ASSERT_TRUE(stack->wait_closings(1));
  EXPECT_EQ(stack->seen().late_notifications, 1);
  EXPECT_EQ(stack->seen().results_freed, 0);  // the late completion was not looked at
  EXPECT_EQ(pool->available(), 1u);
}

// --- The asynchronous entry -----------------------------------------------------------------------

TEST(ProxyResolve, PermitsTimeLimitAndBackgroundWork) {
  runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 5});
  auto stack = std::make_shared<StandinStack>();
  stack->settings = raw(std::nullopt, std::nullopt, true);
  stack->completion = StandinStack::Completion::never;
  stack->closing_delay = 100ms;
  auto pool = PermitPool::create(4);
  const Sources sources{.env = env_of({}), .platform = stack, .lookup_wait = 400ms};

  // Four callers whose lookups never complete: each gets Timeout at its own short limit...
  std::vector<runtime::JoinHandle<Resolution>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(runtime::spawn(
        rt, [&]() { return resolve_system_proxy(rt, url("https://x.org"), 100ms, pool, sources); }));
  for (auto& w : waiting) {
    auto r = w.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(show(*r), "Timeout");
  }
  // ...while their work still holds every permit: a fifth caller is refused at once.
  EXPECT_EQ(pool->available(), 0u);
  auto fifth = runtime::block_on(
      rt, [&]() { return resolve_system_proxy(rt, url("https://x.org"), 5s, pool, sources); });
  ASSERT_TRUE(fifth);
  EXPECT_EQ(show(*fifth), "Busy");

  // The permits come back only after the background wait ended and the handles closed.
  ASSERT_TRUE(stack->wait_closings(4));
  for (int i = 0; i < 100 && pool->available() < 4; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->available(), 4u);
}

TEST(ProxyResolve, AnswersPassThroughAndFailuresAreUnavailable) {
  runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 2});
  auto pool = PermitPool::create(4);
  auto stack = std::make_shared<StandinStack>();
  stack->settings = raw(u"http=h:1;https=s:2");
  Sources sources{.env = env_of({{"NO_PROXY", "local.test"}}), .platform = stack};
  auto r = runtime::block_on(
      rt, [&]() { return resolve_system_proxy(rt, url("https://a.org"), 5s, pool, sources); });
  EXPECT_EQ(show(*r), "Proxy http://s:2/");
  r = runtime::block_on(
      rt, [&]() { return resolve_system_proxy(rt, url("https://x.local.test"), 5s, pool, sources); });
  EXPECT_EQ(show(*r), "Direct");

  // A job that fails outright (here: it throws) is Unavailable, and its permit comes back.
  Sources throwing{
      .env = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("x"); },
      .platform = stack};
  r = runtime::block_on(rt,
                        [&]() { return resolve_system_proxy(rt, url("https://a.org"), 5s, pool, throwing); });
  EXPECT_EQ(show(*r), "Unavailable");
  EXPECT_EQ(pool->available(), 4u);
  EXPECT_EQ(resolver_permits()->available(), kResolverPermits);
  EXPECT_EQ(resolver_permits(), resolver_permits());
}

// --- This system's settings -------------------------------------------------------------------------

TEST(ProxyLinux, SettingsFromEnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::u16string> list;  // none: no settings
  } cases[] = {
      {{}, std::nullopt},
      {{{"https_proxy", " "}}, std::nullopt},
      {{{"https_proxy", "http://p:3128"}}, u"https=http://p:3128"},
      {{{"HTTPS_PROXY", "P:1"}, {"https_proxy", "p:2"}}, u"https=p:2"},
      {{{"http_proxy", "h:1"}}, u"http=h:1"},
      {{{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}}, u"http=h:1;https=s:2"},
      {{{"all_proxy", "a:9"}}, u"a:9"},
      {{{"ALL_PROXY", "a:9"}, {"http_proxy", "h:1"}}, u"http=h:1;https=a:9"},
  };
  for (const auto& c : cases) {
    auto got = settings_from_environment(env_of(c.vars));
    if (!c.list) {
      EXPECT_EQ(got, std::unexpected(kErrorFileNotFound));
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->proxy);
    EXPECT_EQ(got->proxy->units, *c.list + u'\0');
    EXPECT_FALSE(got->auto_detect);
    EXPECT_FALSE(got->auto_config_url);
  }
}

TEST(ProxyLinux, EndToEndDecisions) {
  // The Linux settings through the whole decision, the way the route sees it.
  struct Fixed final : ProxyPlatform {
    std::map<std::string, std::string> vars;
    std::expected<RawIeProxyConfig, ErrorCode> get_ie_proxy_config_for_current_user() override {
      return settings_from_environment(env_of(vars));
    }
    Handle open(std::u16string_view, int, std::uint32_t) override { return linux_platform()->open({}, 0, 0); }
    bool set_timeouts(Handle, int, int, int, int) override { return false; }
    bool set_status_callback(Handle, StatusCallback, std::uint32_t) override { return false; }
    ErrorCode create_proxy_resolver(Handle, Handle&) override { return 1; }
    bool set_context_value(Handle, std::uintptr_t) override { return false; }
    ErrorCode get_proxy_for_url_ex(Handle, const char16_t*, const AutoProxyOptions&,
                                   std::uintptr_t) override {
      return 1;
    }
    ErrorCode get_proxy_result(Handle, ProxyResult&) override { return 1; }
    void free_proxy_result(ProxyResult&) override {}
    bool close_handle(Handle) override { return false; }
  };
  auto run = [](std::map<std::string, std::string> vars) {
    auto p = std::make_shared<Fixed>();
    p->vars = vars;
    return show(detect_system_proxy(url("https://api.example.com"), a_permit(),
                                    Sources{.env = env_of(vars), .platform = p}));
  };
  EXPECT_EQ(run({}), "Direct");
  EXPECT_EQ(run({{"https_proxy", "http://proxy:3128/"}}), "Proxy http://proxy:3128/");
  EXPECT_EQ(run({{"http_proxy", "proxy:3128"}}), "Direct");  // only https matters for these destinations
  EXPECT_EQ(run({{"all_proxy", "socks5://s:1080"}}), "Unsupported");
  EXPECT_EQ(run({{"https_proxy", "http://user:secret@proxy:3128"}}), "Unsupported");
  EXPECT_EQ(run({{"https_proxy", "p:1"}, {"no_proxy", ".example.com"}}), "Direct");
  EXPECT_EQ(run({{"https_proxy", "p\xff:1"}}), "Unsupported");  // not UTF-8
  EXPECT_EQ(linux_platform()->open(kLookupAgent, kAccessTypeNoProxy, kFlagAsync), 0u);
}

}  // namespace
