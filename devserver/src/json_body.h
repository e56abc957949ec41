// The JSON body of a request, or the 400 answer that refuses it.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "http_message.h"

namespace devserver {

std::expected<nlohmann::json, Reply> json_body(const IncomingRequest& request);

// The 400 answer for a body that is JSON but not the expected record.
Reply invalid_record(std::string_view code, const std::string& problem);

}  // namespace devserver
