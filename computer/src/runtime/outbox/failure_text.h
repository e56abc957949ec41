// The debug renderings in the outboxes' failure lines.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "http_client/request_error.h"
#include "tools/error.h"

namespace computer::runtime::outbox {

// ToolError { code: "execution_failed", message: "..." }
std::string debug_text(const tools::ToolError& error);
// RequestError::debug() of the error.
std::string debug_text(const http_client::RequestError& error);
// A caller's own time limit, rendered as the transport failure it stands for.
std::string timed_out_text(std::string_view what);
// An exception that ended an upload task: its what(), or a fixed text.
std::string debug_text(const std::exception_ptr& error);

}  // namespace computer::runtime::outbox
