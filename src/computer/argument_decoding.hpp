#pragma once
// The decoders of the agent's two structured arguments: "action" of `computer_act` and "input" of
// `computer_snapshot`. They take the value the IPC layer parsed (object members in ascending byte
// order, a repeated key already reduced to its last value) and check the form only: tags, member
// names, JSON kinds and integer widths. The limits that make an action acceptable are checked
// afterwards by the command.
//
// An action is internally tagged by "type" (wherever it stands among the members), or an array whose
// first element is the tag and whose other elements are the variant's fields in order. "open" and
// "activate" ignore any other member, but take no further array element. A snapshot request is an
// object or an array [bundleId, activate, includeText]. Failures are the JSON reader's messages.

#include <expected>
#include <string>

#include <boost/json/fwd.hpp>

#include "computer/computer.hpp"

namespace computer {

std::expected<ComputerAction, std::string> decode_action_argument(const boost::json::value& value);
std::expected<ComputerSnapshotInput, std::string> decode_snapshot_input_argument(
    const boost::json::value& value);

}  // namespace computer
