/*
 * Runs the device-login flow next to a watcher for shutdown signals and prints the result. The two
 * coroutines share the cancel and done watches, which live in execute's frame. run_flow sets done
 * when authorize finishes, which ends the watcher. A signal instead sets the cancel flag that
 * authorize reads, and the flow still runs to its own end. quoted formats the home path for the
 * follow-up hint.
 */
#include "login.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

#include "log_line.h"
#include "sync/watch.h"
#include "utf8.h"

namespace tavik_link::login {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Lower-case hexadecimal, at least `digits` digits.
std::string hex(unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop runs while bits remain or the width is not yet reached. For example, hex(7, 2) gives
  // "07", hex(0x1f, 1) gives "1f" and hex(0, 1) gives "0".
  for (; value != 0 || digits > 0; value >>= 4, --digits) out.insert(out.begin(), kDigits[value & 0xf]);
  return out;
}

void display(const std::string& hostname, const std::string& user_home, const authorization::AuthorizationInfo& info) {
  computer::log_line("Sign in to Tavik and confirm this code: " + info.user_code);
  computer::log_line("Computer: " + hostname + " \u2014 " + user_home);
  computer::log_line("Open: " + info.verification_uri);
  computer::log_line("Only confirm matching code and Computer. Ctrl+C cancels.");
}

// Ends when the signal comes (and sets the flag) or when `done` is set.
asio::awaitable<void> cancel_on_signal(cli_runtime::ShutdownSignal& signal, computer::sync::Watch<bool>& flag,
                                       computer::sync::WatchReceiver<bool> done) {
  auto signalled = signal.received();
  auto finished = authorization::cancelled(std::move(done));
  auto first = std::move(signalled) || std::move(finished);
  auto which = co_await std::move(first);
  // Index 0 means the signal came first. When the flow finished first, the flag is left false.
  if (which.index() == 0) flag.send(true);
}

asio::awaitable<authorization::FlowResult> run_flow(authorization::FlowInputs inputs,
                                                    authorization::CancelFlag cancel,
                                                    computer::sync::Watch<bool>& done) {
  // hostname and user_home are copied into the display before inputs is moved into authorize.
  authorization::Display show = [hostname = inputs.hostname, user_home = inputs.user_home](
                                    const authorization::AuthorizationInfo& info) {
    display(hostname, user_home, info);
  };
  auto flow = authorization::authorize(std::move(inputs), std::move(cancel), std::move(show));
  auto result = co_await std::move(flow);
  // done is set whatever the result, so the watcher always ends once the flow does.
  done.send(true);
  co_return result;
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    // A length of 0 marks an invalid UTF-8 byte at the front. It is escaped alone, so the byte
    // 0xff becomes "\xff", and the scan resumes at the next byte.
    std::size_t length = computer::utf8::valid_sequence_length(rest);
    if (length == 0) {
      out += "\\x" + hex(static_cast<unsigned char>(rest.front()), 2);
      rest.remove_prefix(1);
      continue;
    }
    computer::utf8::CodePoint point = computer::utf8::decode_one(rest);
    switch (point.value) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (point.value < 0x20 || (point.value >= 0x7f && point.value <= 0x9f)) {
          out += "\\u{" + hex(static_cast<unsigned>(point.value), 1) + "}";
        } else {
          out.append(rest.substr(0, point.length));
        }
    }
    rest.remove_prefix(point.length);
  }
  out += "\"";
  return out;
}

asio::awaitable<CommandResult> execute(authorization::FlowInputs inputs) {
  inputs.replace = true;
  // home is copied because inputs is moved into run_flow below.
  const std::string home = inputs.home;
  // Signals are caught from here on: one that arrives while the locks are
  // taken or the login starts still cancels it in order.
  auto executor = co_await asio::this_coro::executor;
  cli_runtime::ShutdownSignal signal(executor);
  computer::sync::Watch<bool> cancel(false);
  computer::sync::Watch<bool> done(false);

  // The signal only raises the flag; the flow runs to its own end, so that
  // the login is cancelled at the server before the command ends.
  auto flowing = run_flow(std::move(inputs), cancel.subscribe(), done);
  auto watching = cancel_on_signal(signal, cancel, done.subscribe());
  // && waits for both coroutines. The watcher cannot outlive the flow, since done ends it.
  auto both = std::move(flowing) && std::move(watching);
  auto result = co_await std::move(both);
  if (!result) co_return std::unexpected(result.error());

  // Only the computer id goes to standard output, so a script can capture it. The hint goes
  // through log_line.
  std::string id_line = result->execution().computer_id + "\n";
  std::fwrite(id_line.data(), 1, id_line.size(), stdout);
  std::fflush(stdout);
  computer::log_line("Connected configuration saved. Start with: tavik-link run --home " + quoted(home));
  co_return CommandResult{};
}

}  // namespace tavik_link::login
