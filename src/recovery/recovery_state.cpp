// The recovery record's transition announcement.

#include "recovery/recovery_state.hpp"

#include <string>

#include <boost/json/value.hpp>

#include "ipc/events.hpp"
#include "logging/logging.hpp"

namespace service_recovery {

void emit_transition(RecoveryRecord& record, const framework::AppHandle& app, std::string_view phase,
                     std::optional<std::string> reason) {
  auto& notice = record.notice;
  notice.phase = std::string(phase);
  notice.reason = std::move(reason);
  notice.attempt = record.attempts;
  notice.revision += 1;
  LOG_INFO_WITH("verizorodar_uva::service_recovery",
                logging::fields("phase", notice.phase, "attempt", std::to_string(notice.attempt)),
                "Local service recovery transition");
  // A notice that cannot be sent is dropped; the record has changed all the same.
  (void)ipc::emit_record(app, transition_event, notice);
}

}  // namespace service_recovery
