/*
 * Builds the debug texts that the outboxes put into their failure lines, from tool errors, request
 * errors, a caller's own time-outs and exceptions.
 */
#include "runtime/outbox/failure_text.h"

#include <nlohmann/json.hpp>

namespace computer::runtime::outbox {

namespace {

// A string as a quoted, escaped literal; invalid UTF-8 shows as U+FFFD.
std::string quoted(const std::string& text) {
  // Indent -1 keeps it on one line, and the replace handler keeps dump from throwing on invalid
  // UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string debug_text(const tools::ToolError& error) {
  return "ToolError { code: " + quoted(error.code) + ", message: " + quoted(error.message) + " }";
}

std::string debug_text(const http_client::RequestError& error) { return error.debug(); }

std::string timed_out_text(std::string_view what) {
  // Wrapped as a transport RequestError so a caller's time-out reads like any other transport
  // failure.
  return http_client::RequestError::transport(std::string(what) + " timed out").debug();
}

std::string debug_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return quoted(failure.what());
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace computer::runtime::outbox
