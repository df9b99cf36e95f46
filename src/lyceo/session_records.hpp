#pragma once
// The records that the Lyceo session reads from the edition's account service, and the forms in
// which a registration and the invitation graph reach the front end. The records read from the
// service ignore undeclared keys and refuse a repeated one.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "lyceo/session_providers.hpp"
#include "wire/wire.hpp"

namespace lyceo::session {

// Reply of GET "/api/auth/lyceo/desktop/tos".
struct Tos {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(Tos, (), (version))
constexpr wire::Record wire_traits(const Tos*) {
  return {.name = "Tos"};
}

// Reply of POST "/api/auth/lyceo/desktop/sign-up".
struct Registered {
  bool pending_review = false;
  std::string email;
  bool domain_listed = false;
};
BOOST_DESCRIBE_STRUCT(Registered, (), (pending_review, email, domain_listed))
constexpr wire::Record wire_traits(const Registered*) {
  return {.name = "Registered", .rename_all = base::CaseRule::camel};
}

// The result of `lyceo_sign_up`.
struct LyceoRegistered {
  std::string email;
  bool domain_listed = false;
  bool pending_review = false;
  bool signed_in = false;
};
BOOST_DESCRIBE_STRUCT(LyceoRegistered, (), (email, domain_listed, pending_review, signed_in))
constexpr wire::Record wire_traits(const LyceoRegistered*) {
  return {.name = "LyceoRegistered",
          .module = module_path,
          .doc =
              " What the person sees after registering: an invited account waits for an admin's review; "
              "one at an allowed domain\n is enabled at once and, when the sign-in that follows went "
              "through, already signed in.",
          .rename_all = base::CaseRule::camel};
}

// Body of a failed account-service reply.
struct ErrorBody {
  std::optional<std::string> code;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (code))
constexpr wire::Record wire_traits(const ErrorBody*) {
  return {.name = "ErrorBody"};
}

struct InvitePerson {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string joined_at;
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(InvitePerson, (), (username, email, joined_at, disabled))
constexpr wire::Record wire_traits(const InvitePerson*) {
  return wire::Record{.name = "InvitePerson", .rename_all = base::CaseRule::camel}.field("disabled",
                                                                                         {.defaulted = true});
}

// Reply of GET "/api/auth/lyceo/desktop/invites".
struct InviteGraph {
  std::optional<InvitePerson> invited_by;
  std::vector<InvitePerson> invited;
};
BOOST_DESCRIBE_STRUCT(InviteGraph, (), (invited_by, invited))
constexpr wire::Record wire_traits(const InviteGraph*) {
  return {.name = "InviteGraph", .rename_all = base::CaseRule::camel};
}

struct LyceoInvitePerson {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string joined_at;
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(LyceoInvitePerson, (), (username, email, joined_at, disabled))
constexpr wire::Record wire_traits(const LyceoInvitePerson*) {
  return {.name = "LyceoInvitePerson", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The result of `lyceo_invites`.
struct LyceoInviteGraph {
  std::optional<LyceoInvitePerson> invited_by;
  std::vector<LyceoInvitePerson> invited;
};
BOOST_DESCRIBE_STRUCT(LyceoInviteGraph, (), (invited_by, invited))
constexpr wire::Record wire_traits(const LyceoInviteGraph*) {
  return {.name = "LyceoInviteGraph", .module = module_path, .rename_all = base::CaseRule::camel};
}

LyceoInviteGraph to_front_end(const InviteGraph& graph);

}  // namespace lyceo::session
