#pragma once
// The WebSocket facility: pages open client connections natively and exchange messages.
//
//   connect {url, onMessage: channel, config?: {headers: [[name, value], ...]}} -> connection id
//   send {id, message: {type: "Text", data: text} | {type: "Binary", data: [bytes]}
//                    | {type: "Ping" | "Pong", data: [bytes]} | {type: "Close", data: {code, reason} | null}}
//
// Arriving messages reach the channel in order as {type: "Text", data}, {type: "Binary", data: [bytes]},
// {type: "Ping"/"Pong", data: [bytes]} and finally {type: "Close", data: {code, reason} | null}.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace plugins_net::websocket {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

struct Options {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::size_t max_message_bytes = kMaxMessageBytes;
  // Trust store for wss: only these certificates when set, otherwise the system's.
  std::string ca_pem;
  std::shared_ptr<runtime::Runtime> runtime;
};

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options = {});
  ~Plugin() override;
  std::string_view name() const override { return "websocket"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Options options_;
};

}  // namespace plugins_net::websocket
