// Out-of-line helpers of the Lyceo wire types.

#include <algorithm>

#include "lyceo/session_providers.hpp"
#include "lyceo/session_records.hpp"
#include "lyceo/session_status.hpp"

namespace lyceo::session {

std::vector<LyceoProvider> sign_in_providers(const ProvidersBody& body) {
  std::vector<LyceoProvider> out;
  for (const auto& entry : body.providers) {
    auto provider = wire::from_value<LyceoProvider>(entry);
    if (provider && std::find(out.begin(), out.end(), *provider) == out.end())
      out.push_back(*provider);
  }
  return out;
}

namespace {
LyceoInvitePerson person(const InvitePerson& p) {
  return {.username = p.username, .email = p.email, .joined_at = p.joined_at, .disabled = p.disabled};
}
}  // namespace

LyceoInviteGraph to_front_end(const InviteGraph& graph) {
  LyceoInviteGraph out;
  if (graph.invited_by)
    out.invited_by = person(*graph.invited_by);
  out.invited.reserve(graph.invited.size());
  for (const auto& p : graph.invited)
    out.invited.push_back(person(p));
  return out;
}

base::Secret loaded_secret(Loaded&& loaded) {
  // Reserved up front so that no reallocation leaves a copy of the token behind.
  std::string text;
  text.reserve(32 + 6 * (loaded.username.size() + loaded.token.size()));
  wire::append_json(text, loaded);
  base::wipe(loaded.token);
  return base::Secret(std::move(text));
}

}  // namespace lyceo::session
