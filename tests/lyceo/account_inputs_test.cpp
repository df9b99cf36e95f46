// The account commands' input records as the IPC layer reads them from the parsed argument, their
// refusals with the exact texts, the replies as the front end gets them and the request bodies as
// the account service gets them.

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lyceo/session_inputs.hpp"
#include "lyceo/session_records.hpp"
#include "wire/wire.hpp"

namespace {

namespace json = boost::json;
using namespace lyceo::session;

// "ok " and the record written back, or the refusal's text.
template <class T>
std::string read(std::string_view argument) {
  auto v = wire::from_value<T>(json::parse(argument));
  if (!v)
    return v.error().message;
  return "ok " + wire::to_json(*v);
}

struct Case {
  std::string_view argument, expected;
};

template <class T>
void check(std::initializer_list<Case> cases) {
  for (const Case& c : cases)
    EXPECT_EQ(read<T>(c.argument), c.expected) << c.argument;
}

TEST(AccountInputs, Registration) {
  check<LyceoSignUpInput>({
      {R"({"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":true})",
       R"(ok {"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":true,"name":null,"affiliation":null,"field":null,"source":null})"},
      {R"({"inviteCode":"i","email":"e","emailCode":"c","password":"p","remember":false,"name":null,"field":"f","x":1})",
       R"(ok {"inviteCode":"i","email":"e","emailCode":"c","password":"p","remember":false,"name":null,"affiliation":null,"field":"f","source":null})"},
      {R"({"inviteCode":"","email":"e","emailCode":"c","password":"p"})", "missing field `remember`"},
      {R"({"emailCode":"c","password":"p","remember":true})", "missing field `inviteCode`"},
      {R"({"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":true,"name":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"inviteCode":null,"email":"e","emailCode":"c","password":"p","remember":true})",
       "invalid type: null, expected a string"},
      {R"(["","e","c","p",false,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"(["","e","c","p",false])", "invalid length 5, expected struct LyceoSignUpInput with 9 elements"},
      {R"(["","e","c","p",false,"n","a","f","s"])",
       R"(ok {"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":false,"name":"n","affiliation":"a","field":"f","source":"s"})"},
      {R"("e")", "invalid type: string \"e\", expected struct LyceoSignUpInput"},
  });
  check<LyceoEmailCodeInput>({
      {R"({"email":"e"})", R"(ok {"email":"e","inviteCode":null})"},
      {R"({"email":"e","inviteCode":"ABCD"})", R"(ok {"email":"e","inviteCode":"ABCD"})"},
      {R"({"inviteCode":"ABCD"})", "missing field `email`"},
      {R"(["e",null])", R"(ok {"email":"e","inviteCode":null})"},
      {R"([])", "invalid length 0, expected struct LyceoEmailCodeInput with 2 elements"},
      {R"(["e",null,null])", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct LyceoEmailCodeInput"},
  });
  check<LyceoRequestAccessInput>({
      {R"({"email":"e"})", R"(ok {"email":"e","name":null,"affiliation":null,"field":null,"source":null})"},
      {R"(["e"])", "invalid length 1, expected struct LyceoRequestAccessInput with 5 elements"},
      {R"(["e",null,null,null,null])",
       R"(ok {"email":"e","name":null,"affiliation":null,"field":null,"source":null})"},
      {R"({"email":7})", "invalid type: integer `7`, expected a string"},
      {R"(null)", "invalid type: null, expected struct LyceoRequestAccessInput"},
  });
}

TEST(AccountInputs, Passwords) {
  check<LyceoSetPasswordInput>({
      {R"(["p"])", R"(ok {"password":"p"})"},
      {R"({"password":""})", R"(ok {"password":""})"},
      {R"([])", "invalid length 0, expected struct LyceoSetPasswordInput with 1 element"},
      {R"(["p","q"])", "invalid length 2, expected fewer elements in array"},
      {R"({})", "missing field `password`"},
      {R"("p")", "invalid type: string \"p\", expected struct LyceoSetPasswordInput"},
  });
  check<LyceoChangePasswordInput>({
      {R"({"currentPassword":"","newPassword":""})", R"(ok {"currentPassword":"","newPassword":""})"},
      {R"({"newPassword":"n"})", "missing field `currentPassword`"},
      {R"({"currentPassword":"c"})", "missing field `newPassword`"},
      {R"({"currentPassword":"c","newPassword":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"(["c"])", "invalid length 1, expected struct LyceoChangePasswordInput with 2 elements"},
      {R"(["c","n"])", R"(ok {"currentPassword":"c","newPassword":"n"})"},
      {R"(4)", "invalid type: integer `4`, expected struct LyceoChangePasswordInput"},
  });
}

// What the service sends back, read from text: every required member, no repeated one, nothing
// after the object but white space.
TEST(AccountReplies, RegisteredAndInviteGraph) {
  auto registered = [](std::string_view text) {
    auto v = wire::from_json<Registered>(text);
    return v ? "ok " + wire::to_json(*v) : std::string("refused");
  };
  EXPECT_EQ(registered(R"({"email":"a@b.test","pendingReview":false,"domainListed":true} )"),
            R"(ok {"pendingReview":false,"email":"a@b.test","domainListed":true})");
  EXPECT_EQ(registered(R"([true,"a@b.test",false])"),
            R"(ok {"pendingReview":true,"email":"a@b.test","domainListed":false})");
  for (std::string_view bad : {R"({"email":"a","pendingReview":false})",
                               R"({"email":"a","pendingReview":false,"domainListed":true,"email":"b"})",
                               R"({"email":"a","pendingReview":false,"domainListed":true}x)",
                               R"({"email":null,"pendingReview":false,"domainListed":true})"})
    EXPECT_EQ(registered(bad), "refused") << bad;

  auto graph = [](std::string_view text) {
    auto v = wire::from_json<InviteGraph>(text);
    return v ? wire::to_json(to_front_end(*v)) : std::string("refused");
  };
  EXPECT_EQ(graph(R"({"invited":[]})"), R"({"invitedBy":null,"invited":[]})");
  EXPECT_EQ(
      graph(R"({"invited":[{"joinedAt":"t"},{"joinedAt":"t"}],"invitedBy":{"username":"u","joinedAt":"s"}})"),
      R"({"invitedBy":{"username":"u","email":null,"joinedAt":"s","disabled":false},"invited":[{"username":null,"email":null,"joinedAt":"t","disabled":false},{"username":null,"email":null,"joinedAt":"t","disabled":false}]})");
  for (std::string_view bad : {R"({})", R"({"invited":[{}]})", R"({"invited":null})",
                               R"({"invited":[{"joinedAt":"t","disabled":null}]})"})
    EXPECT_EQ(graph(bad), "refused") << bad;
}

// The replies as the front end gets them: every key, null for no value.
TEST(AccountReplies, FrontEndForms) {
  EXPECT_EQ(wire::to_json(LyceoRegistered{.email = "a@b.test", .domain_listed = true}),
            R"({"email":"a@b.test","domainListed":true,"pendingReview":false,"signedIn":false})");
  EXPECT_EQ(wire::to_json(LyceoInviteGraph{}), R"({"invitedBy":null,"invited":[]})");
  LyceoInviteGraph g;
  g.invited.push_back({.joined_at = "2026-01-02T03:04:05Z"});
  g.invited.push_back({.username = "u", .email = "e\"@x", .joined_at = "t", .disabled = true});
  EXPECT_EQ(
      wire::to_json(g),
      R"({"invitedBy":null,"invited":[{"username":null,"email":null,"joinedAt":"2026-01-02T03:04:05Z","disabled":false},)"
      R"({"username":"u","email":"e\"@x","joinedAt":"t","disabled":true}]})");
}

TEST(AccountBodies, FixedKeyOrderAndNoNulls) {
  std::string out;
  write_sign_up_body(out, std::nullopt, "a@b.test", "123456", "pw", false, {});
  EXPECT_EQ(out, R"({"email":"a@b.test","emailCode":"123456","password":"pw","rememberMe":false})");
  out.clear();
  write_sign_up_body(out, std::string("ABCDEFGH"), "a@b.test", "123456", "p\"w\\", true,
                     {.name = "N", .affiliation = "A", .field = "F", .source = "S"});
  EXPECT_EQ(
      out,
      R"({"inviteCode":"ABCDEFGH","email":"a@b.test","emailCode":"123456","password":"p\"w\\","rememberMe":true,)"
      R"("name":"N","affiliation":"A","field":"F","source":"S"})");
  out.clear();
  write_sign_up_body(out, std::nullopt, "a@b.test", "123456", "pw", true, {.field = "F"});
  EXPECT_EQ(out,
            R"({"email":"a@b.test","emailCode":"123456","password":"pw","rememberMe":true,"field":"F"})");

  out.clear();
  write_request_access_body(out, "a@b.test", {});
  EXPECT_EQ(out, R"({"email":"a@b.test"})");
  out.clear();
  write_request_access_body(out, "a@b.test", {.name = "N\n", .source = "S"});
  EXPECT_EQ(out, R"({"email":"a@b.test","name":"N\n","source":"S"})");

  out.clear();
  write_email_code_body(out, "a@b.test", std::nullopt);
  EXPECT_EQ(out, R"({"email":"a@b.test","inviteCode":null})");
  out.clear();
  write_email_code_body(out, "a@b.test", std::string("ABCDEF"));
  EXPECT_EQ(out, R"({"email":"a@b.test","inviteCode":"ABCDEF"})");

  out.clear();
  write_change_password_body(out, " old\x01", "névé\t");
  EXPECT_EQ(out, R"({"currentPassword":" old\u0001","newPassword":"névé\t"})");
  out.clear();
  write_set_password_body(out, "pässwörd");
  EXPECT_EQ(out, R"({"password":"pässwörd"})");
}

}  // namespace
