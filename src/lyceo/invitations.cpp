#include "lyceo/invitations.hpp"

#include <utility>

#include "gateway/account_client.hpp"
#include "lyceo/session.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "wire/wire.hpp"

namespace lyceo::commands {

namespace {

namespace account = lyceo_gateway::account;

// The graph as the service sends it, or an error index.
runtime::Task<std::expected<session::InviteGraph, std::uint8_t>> fetch_graph(
    const account::AccountClient& client, const base::Secret& token) {
  // The body names other people: it is wiped like every other reply body.
  auto text = co_await account::get_json_body(client, account::kInvitesPath, token,
                                              account::AccountOperation::Invites);
  if (!text)
    co_return std::unexpected(text.error());
  auto graph = wire::from_json<session::InviteGraph>(text->expose());
  text->clear();
  if (!graph)
    co_return std::unexpected(account::kInvalidResponse);
  co_return std::move(*graph);
}

}  // namespace

runtime::Task<ipc::Fallible<session::LyceoInviteGraph>> invites(framework::AppHandle app,
                                                                framework::Webview webview) {
  (void)app;
  auto gated = gated_session(webview, WindowMode::main);
  if (!gated)
    co_return std::unexpected(std::move(gated.error()));
  session::SessionGlobals* g = *gated;
  auto token = session::signed_in_token(*g);
  if (!token)
    co_return std::unexpected(std::move(token.error()));
  auto client = session::require_account_client(*g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto graph = co_await fetch_graph(**client, **token);
  token->reset();
  if (!graph)
    co_return std::unexpected(session::error_code(graph.error()));
  co_return session::to_front_end(*graph);
}

}  // namespace lyceo::commands
