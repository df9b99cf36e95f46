#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "plugins_net/minisign.hpp"
#include "plugins_net/updater.hpp"
#include "signing.hpp"
#include "support/app_rig.hpp"

namespace {

namespace json = boost::json;
namespace ms = plugins_net::minisign;
namespace up = plugins_net::updater;
using pnet_test::SigningKey;

// ---------------------------------------------------------------------------------------------------
// Signatures

TEST(Minisign, GoodSignaturesVerifyAndEveryAlterationIsRefused) {
  SigningKey key;
  auto pub = ms::parse_public_key_base64(key.public_key_base64());
  ASSERT_TRUE(pub) << pub.error();
  std::string data = "release bytes \x00\x01 end";
  EXPECT_TRUE(ms::verify(*pub, data, key.signature_file(data, true)));
  EXPECT_TRUE(ms::verify(*pub, data, key.signature_file(data, false)));

  std::string good = key.signature_file(data);
  SigningKey other;
  SigningKey same_id_other_key;  // same key id, different key
  auto other_pub = *ms::parse_public_key(other.public_key_file());
  SigningKey other_id("ABCDEFGH");

  std::string forged_comment = good;
  forged_comment.replace(forged_comment.find("file:app.exe"), 12, "file:bad.exe");

  struct Case {
    const char* what;
    ms::PublicKey key;
    std::string data, sig;
    std::string error;
  };
  std::vector<Case> cases = {
      {"altered data", *pub, data + "x", good, "the release signature does not verify"},
      {"signed by another key", *pub, data, same_id_other_key.signature_file(data),
       "the release signature does not verify"},
      {"verified under another key", other_pub, data, good, "the release signature does not verify"},
      {"another key id", *pub, data, other_id.signature_file(data),
       "the release was signed with a different key"},
      {"altered trusted comment", *pub, data, forged_comment,
       "the trusted comment's signature does not verify"},
      {"not a signature", *pub, data, "hello", "the signature is not a minisign signature"},
      {"empty", *pub, data, "", "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = ms::verify(c.key, c.data, c.sig);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(Minisign, TheConfiguredKeyParsesAndMalformedKeysAreRefused) {
  // The configured default: base64 of a two-line key file (152 characters).
  std::string configured =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODM4QTZBRjU4RTRGQzY1RgpSV1JmeGsrTzlXcUtnd3hscFY4S2"
      "dnRDRqTU1W"
      "YitBVzdhSy93ZUdraG9ydVZrVzZKL2JLaDYvego=";
  EXPECT_EQ(configured.size(), 152u);
  EXPECT_TRUE(ms::parse_public_key_base64(configured));
  for (std::string bad : std::vector<std::string>{
           "", "!!!!", ms::base64_encode("one line only"),
           ms::base64_encode("untrusted comment: x\n" + ms::base64_encode("Xx12345678") + "\n")})
    EXPECT_FALSE(ms::parse_public_key_base64(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------------
// Versions, endpoint, manifest

TEST(Updater, VersionsOrderByTheSemanticRules) {
  auto v = [](const char* t) { return *up::Version::parse(t); };
  EXPECT_LT(v("3.3.4"), v("3.3.5"));
  EXPECT_LT(v("3.3.4"), v("3.10.0"));
  EXPECT_LT(v("3.4.0-beta.2"), v("3.4.0-beta.10"));
  EXPECT_LT(v("3.4.0-alpha"), v("3.4.0"));
  EXPECT_LT(v("3.4.0-1"), v("3.4.0-alpha"));
  EXPECT_EQ(compare(v("v3.4.0+build.7"), v("3.4.0")), 0);
  for (const char* bad : {"", "3", "3.3", "3.3.4.5", "03.3.4", "3.x.4", "3.3.4-", "3.3.4-01"})
    EXPECT_FALSE(up::Version::parse(bad)) << bad;
}

TEST(Updater, FillsPlaceholdersInPlainAndPercentEncodedForm) {
  std::string tmpl =
      "https://lyceo.kelmora.ai/api/update/"
      "check?target={{target}}&arch={{arch}}&current_version={{current_version}}"
      "&channel=stable";
  EXPECT_EQ(up::fill_endpoint(tmpl, "windows", "x86_64", "3.3.4"),
            "https://lyceo.kelmora.ai/api/update/"
            "check?target=windows&arch=x86_64&current_version=3.3.4&channel=stable");
  EXPECT_EQ(up::fill_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D",
                              "windows", "x86_64", "3.3.4"),
            "https://h/windows/x86_64?v=3.3.4");
  EXPECT_EQ(up::fill_endpoint("https://h/?v={{current_version}}", "windows", "x86_64", "1.0.0-rc&x=1"),
            "https://h/?v=1.0.0-rc%26x%3D1")
      << "values cannot add query parameters";
}

TEST(Updater, ManifestOffersOnlyNewerReleases) {
  auto current = *up::Version::parse("3.3.4");
  std::string sig = "untrusted comment: a\nb\ntrusted comment: c\nd\n";
  auto flat = [&](const char* version) {
    return json::serialize(
        json::object{{"version", version}, {"url", "https://h/app.exe"}, {"signature", sig}});
  };
  for (const char* v : {"3.3.4", "3.3.3", "2.0.0", "3.3.4+rebuild", "3.3.4-rc.1"}) {
    auto r = up::parse_manifest(flat(v), current, "windows-x86_64");
    ASSERT_TRUE(r) << v << r.error();
    EXPECT_FALSE(*r) << v << " is not newer and must not be offered";
  }
  auto newer = up::parse_manifest(flat("3.4.0"), current, "windows-x86_64");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "3.4.0");
  EXPECT_EQ((*newer)->current_version, "3.3.4");
  EXPECT_EQ((*newer)->signature, sig);

  json::object per_platform{
      {"version", "v3.5.0"},
      {"notes", "fixes"},
      {"pub_date", "2026-01-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://h/l"}, {"signature", ms::base64_encode(sig)}}},
        {"windows-x86_64", {{"url", "https://h/w.exe"}, {"signature", ms::base64_encode(sig)}}}}}};
  auto p = up::parse_manifest(json::serialize(per_platform), current, "windows-x86_64");
  ASSERT_TRUE(p && *p) << (p ? "" : p.error());
  EXPECT_EQ((*p)->url, "https://h/w.exe");
  EXPECT_EQ((*p)->signature, sig) << "a base64 signature is decoded";
  EXPECT_EQ((*p)->notes, "fixes");

  struct Bad {
    std::string body, error;
  };
  std::vector<Bad> bad = {
      {"[1]", "the update manifest is not a JSON object"},
      {"{}", "the update manifest has no version"},
      {R"({"version":"next"})", "the update manifest's version `next` is not a semantic version"},
      {R"({"version":"4.0.0","signature":"x"})", "the update manifest has no download URL"},
      {R"({"version":"4.0.0","url":"https://h/a"})", "the update manifest has no signature"},
      {R"({"version":"4.0.0","platforms":{}})",
       "the update manifest has no release for platform `windows-x86_64`"},
  };
  for (const auto& b : bad) {
    auto r = up::parse_manifest(b.body, current, "windows-x86_64");
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error(), b.error);
  }
}

// ---------------------------------------------------------------------------------------------------
// Against a loopback update server over TLS

struct UpdateServer {
  test_net::TestCa ca;
  test_net::ScriptedServer server{[&] {
    test_net::ScriptedServer::Options o;
    o.server.tls = ca.issue({"updates.test"});
    o.host = "updates.test";
    return o;
  }()};
  SigningKey key;
  std::string release = std::string(300 * 1024, 'R') + "end of release";

  up::Options options() const {
    up::Options o;
    o.current_version = "3.3.4";
    o.client.ca_pem = ca.certificate_pem();
    o.client.resolve = {test_net::resolve_to_loopback("updates.test", server.port())};
    o.client.proxy = net::ProxySetting::none();
    return o;
  }
  up::Settings settings() const {
    return {
        {server.url("/api/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}"
                    "&channel=stable")},
        key.public_key_base64()};
  }
  void offer(const std::string& version, const std::string& signature, const std::string& url = "") {
    test_net::Reply r;
    r.body = json::serialize(json::object{{"version", version},
                                          {"url", url.empty() ? server.url("/download/app.exe") : url},
                                          {"signature", ms::base64_encode(signature)}});
    server.on("/api/update/check", r);
    test_net::Reply d;
    d.body = release;
    server.on("/download/app.exe", d);
  }
};

TEST(UpdaterLoopback, ChecksWithTheFilledUrlAndKeepsOnlyAVerifiedDownload) {
  runtime::Runtime rt;
  UpdateServer s;
  s.offer("3.4.0", s.key.signature_file(s.release));
  auto u = up::Updater::make(s.settings(), s.options());
  ASSERT_TRUE(u) << u.error();

  auto checked = runtime::block_on(rt, u->check());
  ASSERT_TRUE(checked && *checked && **checked) << (*checked ? "" : checked->error());
  auto release = ***checked;
  auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/api/update/check?target=windows&arch=x86_64&current_version=3.3.4&channel=stable");

  std::size_t seen = 0;
  auto bytes =
      runtime::block_on(rt, u->download(release, [&](std::size_t n, std::optional<std::uint64_t> total) {
        seen += n;
        EXPECT_EQ(total, s.release.size());
      }));
  ASSERT_TRUE(bytes && *bytes) << (*bytes ? "" : bytes->error());
  EXPECT_EQ(**bytes, s.release);
  EXPECT_EQ(seen, s.release.size());

  // The same release under a signature over other bytes, or from another key, is refused.
  SigningKey stranger("\x01\x02\x03\x04\x05\x06\x07\x08");
  for (std::string bad_sig :
       {s.key.signature_file(s.release + "tampered"), stranger.signature_file(s.release)}) {
    auto bad = release;
    bad.signature = bad_sig;
    auto r = runtime::block_on(rt, u->download(bad, {}));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "the release signature is invalid: the release signature does not verify");
  }
}

TEST(UpdaterLoopback, RefusesDowngradesPlainHttpAndOversizedReleases) {
  runtime::Runtime rt;
  UpdateServer s;
  s.offer("3.3.3", s.key.signature_file(s.release));
  auto u = up::Updater::make(s.settings(), s.options());
  ASSERT_TRUE(u) << u.error();
  auto none = runtime::block_on(rt, u->check());
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none) << "an older release is not offered";

  up::Release old;
  old.version = "3.3.3";
  old.url = s.server.url("/download/app.exe");
  old.signature = s.key.signature_file(s.release);
  auto r = runtime::block_on(rt, u->download(old, {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "release 3.3.3 is not newer than the running version 3.3.4");

  up::Release plain = old;
  plain.version = "3.4.0";
  plain.url = "http://updates.test/app.exe";
  r = runtime::block_on(rt, u->download(plain, {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "`http://updates.test/app.exe` does not use https");

  // A redirect that leaves https is not followed.
  test_net::Reply redirect;
  redirect.status = 302;
  redirect.headers.add("Location", "http://127.0.0.1:1/app.exe");
  s.server.on("/download/redirect", redirect);
  up::Release redirected = plain;
  redirected.url = s.server.url("/download/redirect");
  r = runtime::block_on(rt, u->download(redirected, {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_NE(r->error().find("does not use https"), std::string::npos) << r->error();

  auto small_opts = s.options();
  small_opts.max_release_bytes = 1000;
  auto small = up::Updater::make(s.settings(), small_opts);
  up::Release big = plain;
  big.url = s.server.url("/download/app.exe");
  r = runtime::block_on(rt, small->download(big, {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "the release is larger than 1000 bytes");
}

// ---------------------------------------------------------------------------------------------------
// The facility through a headless application

std::pair<bool, json::value> call(const framework::AppHandle& app, std::string cmd,
                                  json::value args = json::object()) {
  auto p = std::make_shared<std::promise<std::pair<bool, json::value>>>();
  auto f = p->get_future();
  app.invoke(
      framework::InvokeMessage{std::move(cmd), std::move(args), "main", "main", "http://app.localhost/"},
      framework::InvokeResolver([p](bool ok, framework::Json v) {
        p->set_value({ok, std::move(v)});
      }));
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {false, "timeout"};
  return f.get();
}

struct UpdaterApp {
  fwtest::TempDir home;
  std::optional<testrig::App> run;
  explicit UpdaterApp(const UpdateServer& s) {
    up::Plugin::Config cfg;
    cfg.options = s.options();
    cfg.options.current_version.clear();  // the application's own
    framework::Context ctx;
    ctx.identifier = "test.app";
    ctx.version = "3.3.4";
    auto settings = s.settings();
    ctx.plugin_settings["updater"] = json::object{
        {"endpoints", json::array{json::value(settings.endpoints[0])}}, {"pubkey", settings.pubkey}};
    run.emplace(testrig::Options{.env_mode = testrig::Env::exact,
                                 .env = {{"HOME", home.path.string()}},
                                 .plugins = {std::make_shared<up::Plugin>(cfg)},
                                 .context = std::move(ctx),
                                 .run_loop = true});
  }
};

TEST(UpdaterPlugin, ABadSignatureIsNeverVerifiedAndInstallStopsAfterTheVerifiedDownload) {
  UpdateServer s;
  s.offer("3.4.0", s.key.signature_file("other bytes"));
  UpdaterApp app(s);
  auto& h = app.run->handle;

  auto checked = call(h, "plugin:updater|check");
  ASSERT_TRUE(checked.first) << json::serialize(checked.second);
  auto& o = checked.second.as_object();
  EXPECT_EQ(o.at("version"), "3.4.0");
  EXPECT_EQ(o.at("currentVersion"), "3.3.4");
  auto rid = o.at("rid");

  EXPECT_EQ(call(h, "plugin:updater|install", {{"rid", rid}}),
            std::make_pair(false, json::value("the update has not been downloaded and verified yet")));
  auto bad = call(h, "plugin:updater|download", {{"rid", rid}});
  EXPECT_EQ(bad,
            std::make_pair(false, json::value("the release signature is invalid: the release signature does "
                                              "not verify")));
  EXPECT_EQ(call(h, "plugin:updater|install", {{"rid", rid}}),
            std::make_pair(false, json::value("the update has not been downloaded and verified yet")));

  s.offer("3.4.1", s.key.signature_file(s.release));
  auto again = call(h, "plugin:updater|check");
  ASSERT_TRUE(again.first);
  auto rid2 = again.second.as_object().at("rid");
  EXPECT_NE(rid2, rid);
  EXPECT_EQ(call(h, "plugin:updater|download", {{"rid", rid2}}), std::make_pair(true, json::value(nullptr)));
  EXPECT_EQ(call(h, "plugin:updater|install", {{"rid", rid2}}),
            std::make_pair(false, json::value(up::kInstallUnsupported)));
  EXPECT_EQ(call(h, "plugin:updater|install", {{"rid", 99}}),
            std::make_pair(false, json::value("resource id 99 is invalid")));
  EXPECT_EQ(call(h, "plugin:updater|download_and_install", {{"rid", rid2}}).first, false);
}

TEST(UpdaterPlugin, NoUpdateAnswersNull) {
  UpdateServer s;
  test_net::Reply none;
  none.status = 204;
  s.server.on("/api/update/check", none);
  UpdaterApp app(s);
  EXPECT_EQ(call(app.run->handle, "plugin:updater|check"), std::make_pair(true, json::value(nullptr)));
}

}  // namespace
