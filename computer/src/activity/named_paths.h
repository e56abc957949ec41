// The paths a tool call or a management request names, resolved against its
// working directory, for the journal. Read from the arguments only: nothing
// on disk is consulted, and nothing else of the arguments is kept.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity/entry.h"

namespace computer::activity {

// read_file, write_file and the AGENTS.md tools: `args.path`; apply_patch:
// every file its section headers and "Move to" lines name.
void add_tool_paths(Entry& entry, std::string_view tool_name, const nlohmann::json& args,
                    std::string_view working_directory);

// `params.path` of a management request, when it is a string.
void add_management_paths(Entry& entry, const nlohmann::json& params, std::string_view working_directory);

}  // namespace computer::activity
