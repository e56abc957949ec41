/*
 * Starts the dev server. It builds an optional TLS context, binds a loopback acceptor, seeds the
 * shared ServerContext with the configured computer and activation codes, then runs one io_context
 * until it is stopped. accept_loop spawns one coroutine per accepted socket on the same executor,
 * and report_escape logs a connection's exception instead of letting it end the run. SIGINT,
 * SIGTERM and, when requested, the end of standard input each call io.stop(). Each setup failure
 * prints one line to standard error and returns 1, while a normal stop returns 0.
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "connection.h"
#include "server_context.h"

namespace devserver {

namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Reports what escaped a task instead of ending the server with it.
void report_escape(std::exception_ptr error) {
  // A task that ended normally passes a null pointer, so there is nothing to report.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "tavik-devserver: connection failed: " << e.what() << "\n";
  }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, ServerContext& ctx, net::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // operation_aborted means the acceptor was cancelled or closed, and it ends the loop. Any
    // other error skips that one connection and keeps accepting.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;  // a connection that failed while being accepted
    // The connection coroutine holds ctx and tls by reference, so both must outlive io.
    auto connection = serve_connection(std::move(socket), ctx, tls);
    net::co_spawn(acceptor.get_executor(), std::move(connection), report_escape);
  }
}

// Completes when standard input reaches its end: the parent that started
// the server through a pipe has gone, so the server goes too.
net::awaitable<void> await_stdin_eof(net::posix::stream_descriptor& input) {
  std::array<char, 256> scratch;
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
    // What is read is discarded. Any error, end of file included, ends the coroutine, and its
    // completion handler then stops io.
    if (ec) co_return;
  }
}

std::optional<net::ssl::context> tls_context(const ServeOptions& options, std::string& error) {
  // An empty certificate path means plain HTTP. parse_serve_options has already required the key
  // path to be empty in that case.
  if (options.tls_cert.empty()) return std::nullopt;
  net::ssl::context context(net::ssl::context::tls_server);
  boost::system::error_code ec;
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused, so clients must offer TLS 1.2 or later.
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                      ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) context.use_certificate_chain_file(options.tls_cert, ec);
  if (!ec) context.use_private_key_file(options.tls_key, net::ssl::context::pem, ec);
  if (ec) {
    error = "cannot load the TLS certificate or key: " + ec.message();
    return std::nullopt;
  }
  return context;
}

}  // namespace

int serve(const ServeOptions& options) {
  std::string tls_error;
  std::optional<net::ssl::context> tls = tls_context(options, tls_error);
  // Failure is signalled through the string, because nullopt alone also means TLS is off.
  if (!tls_error.empty()) {
    std::cerr << "tavik-devserver: " << tls_error << "\n";
    return 1;
  }

  // The state outlives the io_context, whose destruction ends the
  // connections that still refer to it.
  ServerContext ctx(options.login);
  // A concurrency hint of 1 means one thread runs io, which matches ServerContext being used
  // without locks.
  net::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), options.port);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "tavik-devserver: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message() << "\n";
    return 1;
  }

  ctx.settings.base_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                          std::to_string(acceptor.local_endpoint().port());
  ctx.settings.keepalive = options.keepalive;
  if (options.computer) ctx.identities.register_computer(options.computer->computer_id, options.computer->credential);
  for (const auto& code : options.activation_codes) {
    // A code that cannot be issued ends startup with status 1 before io runs, so no connection is
    // served.
    if (auto issued = ctx.identities.issue_code(code, std::nullopt); !issued) {
      std::cerr << "tavik-devserver: " << code << ": " << issued.error() << "\n";
      return 1;
    }
  }

  net::signal_set signals(io, SIGINT, SIGTERM);
  // async_wait fires once. stop() makes io.run() return even while connections are still open.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  std::optional<net::posix::stream_descriptor> input;
  if (options.stop_on_stdin_eof) {
    // Standard input is duplicated with close-on-exec, so the descriptor object owns and closes
    // its own copy and STDIN_FILENO stays open.
    int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      std::cerr << "tavik-devserver: cannot watch standard input\n";
      return 1;
    }
    input.emplace(io);
    input->assign(fd, ec);
    if (ec) {
      ::close(fd);
      std::cerr << "tavik-devserver: cannot watch standard input: " << ec.message() << "\n";
      return 1;
    }
    auto watching = await_stdin_eof(*input);
    // The completion handler stops io however the watcher ends.
    net::co_spawn(io, std::move(watching), [&io](std::exception_ptr) { io.stop(); });
  }

  auto accepting = accept_loop(acceptor, ctx, tls ? &*tls : nullptr);
  net::co_spawn(io, std::move(accepting), report_escape);

  // std::endl flushes, so a parent reading through a pipe sees the ready line at once.
  std::cout << "tavik-devserver listening on " << ctx.settings.base_url << std::endl;
  // Runs until io.stop() is called, since the accept loop alone never lets run() return.
  io.run();
  return 0;
}

}  // namespace devserver
