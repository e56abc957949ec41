/*
 * Drives a headless browser for tests. It starts the browser with BackgroundProcess in the
 * profile_ directory, finds the DevTools websocket address in its standard error, and opens and
 * attaches to a tab. Commands then go over one Beast websocket. Session holds that socket and runs
 * each asynchronous step on its own io_context up to a deadline. A step that fails or times out
 * sets broken, and every later step then fails at once. Most public methods build small JavaScript
 * expressions, evaluate them in the tab and turn a failed call into a test failure.
 */
#include "support/headless_browser.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <thread>

namespace test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Time allowed for each DevTools command, and for connecting plus handshaking.
constexpr std::chrono::milliseconds kCallLimit{30000};

// Each character adds 6 bits to `buffer`, and once 8 or more are held the top 8 come out as a
// byte. E.g. "QQ==": Q is 16, so after two characters buffer is 1040 with 12 bits, 1040 >> 4 gives
// the byte 65 and 4 bits stay; the padding is skipped.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// "ws://127.0.0.1:PORT/devtools/browser/ID" from the line the browser prints
// when its DevTools endpoint listens.
std::optional<std::pair<std::uint16_t, std::string>> devtools_endpoint(const std::string& err) {
  constexpr std::string_view kPrefix = "DevTools listening on ws://127.0.0.1:";
  auto at = err.find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  auto port_begin = at + kPrefix.size();
  auto slash = err.find('/', port_begin);
  auto line_end = err.find('\n', port_begin);
  // The newline must come after the slash, so a half-written line gives nullopt and the caller
  // polls again.
  if (slash == std::string::npos || line_end == std::string::npos || slash > line_end) return std::nullopt;
  int port = std::atoi(err.substr(port_begin, slash - port_begin).c_str());
  // atoi gives 0 for text that is not a number, which is rejected here.
  if (port <= 0 || port > 65535) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(port), err.substr(slash, line_end - slash)};
}

// The JSON encoding quotes and escapes the text, so it can be spliced into a JavaScript expression
// as a string literal; e.g. a"b becomes "a\"b".
std::string js_string(const std::string& text) { return json(text).dump(); }

}  // namespace

// One websocket to the browser, and the DevTools session of the tab.
struct HeadlessBrowser::Session {
  net::io_context io;
  websocket::stream<beast::tcp_stream> socket{io};
  // Starts at 1, so a message without "id", read as 0 in call(), never matches a command.
  std::uint64_t next_id = 1;
  // The DevTools session id of the attached tab, put on every command sent to the tab.
  std::string tab_session;
  bool broken = false;

  // Runs one asynchronous step to its end or until the deadline; a step cut
  // short leaves the socket unusable.
  template <class Start>
  beast::error_code run(Start start, Clock::time_point deadline) {
    if (broken) return net::error::not_connected;
    bool done = false;
    beast::error_code result;
    // The handler keeps only the error and ignores further arguments such as a byte count, so the
    // one form serves connect, handshake, write and read.
    start([&](beast::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    // restart() is needed because the io_context stopped when the previous step ran out of work.
    io.restart();
    io.run_until(deadline);
    if (!done) {
      // Cancelling, then running until the handler has run, keeps the handler from firing later
      // and writing `done` and `result` after this frame is gone.
      beast::get_lowest_layer(socket).cancel();
      io.restart();
      io.run();
      broken = true;
      return net::error::timed_out;
    }
    if (result) broken = true;
    return result;
  }

  std::expected<void, std::string> connect(std::uint16_t port, const std::string& path) {
    auto deadline = Clock::now() + kCallLimit;
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    if (auto ec = run([&](auto handler) { beast::get_lowest_layer(socket).async_connect(endpoint, handler); },
                      deadline)) {
      return std::unexpected("connect: " + ec.message());
    }
    // 64u << 20 is 67108864 bytes.
    socket.read_message_max(64u << 20);  // screenshots are sent whole
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Both steps share one deadline, so connecting and handshaking together take at most
    // kCallLimit.
    if (auto ec = run([&](auto handler) { socket.async_handshake(host, path, handler); }, deadline)) {
      return std::unexpected("websocket handshake: " + ec.message());
    }
    return {};
  }

  // Sends one command (to the tab when `to_tab`) and waits for its answer;
  // events read meanwhile are dropped.
  std::expected<json, std::string> call(const std::string& method, json params, bool to_tab = true,
                                        std::chrono::milliseconds limit = kCallLimit) {
    auto deadline = Clock::now() + limit;
    std::uint64_t id = next_id++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Commands to the browser itself go without a sessionId.
    if (to_tab) message["sessionId"] = tab_session;
    std::string text = message.dump();
    if (auto ec = run([&](auto handler) { socket.async_write(net::buffer(text), handler); }, deadline)) {
      return std::unexpected(method + ": send: " + ec.message());
    }
    for (;;) {
      beast::flat_buffer buffer;
      if (auto ec = run([&](auto handler) { socket.async_read(buffer, handler); }, deadline)) {
        return std::unexpected(method + ": receive: " + ec.message());
      }
      json answer = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // Events and answers to other ids are skipped; run() still bounds this loop by the deadline.
      if (!answer.is_object() || answer.value("id", std::uint64_t{0}) != id) continue;
      if (answer.contains("error")) return std::unexpected(method + ": " + answer["error"].dump());
      // A reply without "result" gives an empty object.
      return answer.value("result", json::object());
    }
  }

  // The value of an expression in the tab, or why there is none.
  std::expected<json, std::string> evaluate(const std::string& expression) {
    // returnByValue asks for the value as JSON rather than a remote object, and awaitPromise waits
    // for a returned promise to settle.
    auto answer = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer) return std::unexpected(answer.error());
    // A thrown exception arrives as exceptionDetails inside a successful reply, so it is checked
    // separately.
    if (answer->contains("exceptionDetails")) return std::unexpected((*answer)["exceptionDetails"].dump());
    return (*answer)["result"].value("value", json());
  }
};

std::optional<std::string> HeadlessBrowser::executable() {
  const char* path = std::getenv("PATH");
  // Without PATH, only /usr/bin and /bin are searched.
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  // The first name is tried in every directory before the second name is tried.
  for (std::string_view name : {"chromium", "chromium-browser"}) {
    std::size_t begin = 0;
    // Using <= lets the segment after a trailing colon be visited; empty segments, as in "/a::/b",
    // are skipped by the end > begin check.
    while (begin <= directories.size()) {
      std::size_t end = directories.find(':', begin);
      if (end == std::string::npos) end = directories.size();
      std::string candidate = directories.substr(begin, end - begin) + "/" + std::string(name);
      if (end > begin && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      begin = end + 1;
    }
  }
  return std::nullopt;
}

std::string HeadlessBrowser::artifact_directory() {
  std::string directory = TAVIK_TEST_ARTIFACTS;
  std::error_code ignored;
  // Errors are ignored here.
  std::filesystem::create_directories(directory, ignored);
  return directory;
}

HeadlessBrowser::HeadlessBrowser(const std::string& program) {
  std::string data = profile_ / "data";
  std::vector<std::string> arguments = {
      "--headless", "--remote-debugging-port=0", "--user-data-dir=" + data,
      "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage",
      "--disable-extensions", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--password-store=basic", "--window-size=1024,768",
      // Its sandbox cannot start as root nor in containers without user
      // namespaces (CI has both); the browser only loads the test's own pages.
      "--no-sandbox", "about:blank"};
  const char* path = std::getenv("PATH");
  // The browser gets only HOME, PATH and the two XDG variables, all pointing into the profile
  // except PATH, and starts with the profile as its working directory, where its output files also
  // go.
  ProcessRequest request{program, arguments,
                         {"HOME=" + profile_.path(), "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                          "XDG_CONFIG_HOME=" + (profile_ / "config"), "XDG_CACHE_HOME=" + (profile_ / "cache")},
                         profile_.path()};
  process_ = std::make_unique<BackgroundProcess>(request, profile_.path());
  // A failed start has already failed the test inside BackgroundProcess.
  if (!process_->running()) return;
  // This waits only for the prefix; the full address is parsed below.
  if (!process_->wait_for_err("DevTools listening on ws://", std::chrono::seconds(60))) {
    ADD_FAILURE() << "the browser did not open its DevTools endpoint; it wrote:\n" << process_->err();
    return;
  }
  // The line may still be on its way when the prefix is seen.
  std::optional<std::pair<std::uint16_t, std::string>> endpoint;
  // Polls every 10 ms, for up to 10 s, until devtools_endpoint() finds a complete line.
  for (auto guard = Clock::now() + std::chrono::seconds(10); !endpoint && Clock::now() < guard;) {
    endpoint = devtools_endpoint(process_->err());
    if (!endpoint) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!endpoint) {
    ADD_FAILURE() << "no DevTools address in the browser's output:\n" << process_->err();
    return;
  }
  auto session = std::make_unique<Session>();
  if (auto connected = session->connect(endpoint->first, endpoint->second); !connected) {
    ADD_FAILURE() << "DevTools " << connected.error();
    return;
  }
  // Sent to the browser itself (to_tab false), as there is no tab session yet.
  auto tab = session->call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!tab) {
    ADD_FAILURE() << tab.error();
    return;
  }
  // flatten makes the tab reachable by sessionId on this same websocket, which call() relies on.
  auto attached = session->call("Target.attachToTarget", {{"targetId", (*tab)["targetId"]}, {"flatten", true}}, false);
  if (!attached) {
    ADD_FAILURE() << attached.error();
    return;
  }
  session->tab_session = (*attached)["sessionId"].get<std::string>();
  // session_ is set only when every step succeeded; on any earlier return it stays null.
  session_ = std::move(session);
}

HeadlessBrowser::~HeadlessBrowser() {
  // A best-effort close with a 5 s limit; its result is ignored.
  if (session_ != nullptr) (void)session_->call("Browser.close", json::object(), false, std::chrono::seconds(5));
  // The socket is closed before waiting for the process.
  session_.reset();
  if (process_ != nullptr && process_->running()) {
    process_->signal(SIGTERM);  // harmless when Browser.close already ended it
    // wait() kills the browser if it has not ended within 30 s, and reaps it.
    process_->wait(std::chrono::seconds(30));
  }
}

bool HeadlessBrowser::navigate(const std::string& url) {
  if (!ready()) return false;
  // The current document is marked, so the wait below only ends in the new one.
  if (!session_->evaluate("window.__tavikPrevious = true")) return false;
  auto navigated = session_->call("Page.navigate", {{"url", url}});
  if (!navigated) {
    ADD_FAILURE() << navigated.error();
    return false;
  }
  if (navigated->contains("errorText")) {
    ADD_FAILURE() << "navigating to " << url << ": " << (*navigated)["errorText"];
    return false;
  }
  // The new document lacks the mark, so an answer still coming from the old page reads as not
  // ready.
  return wait_until("!window.__tavikPrevious && document.readyState === 'complete'");
}

json HeadlessBrowser::evaluate(const std::string& expression) {
  if (!ready()) return nullptr;
  auto value = session_->evaluate(expression);
  if (!value) {
    ADD_FAILURE() << "evaluating " << expression << ": " << value.error();
    return nullptr;
  }
  return *value;
}

bool HeadlessBrowser::wait_until(const std::string& expression, std::chrono::milliseconds guard) {
  if (!ready()) return false;
  // An exception thrown by the expression, e.g. reading a property of a missing element, counts as
  // false instead of failing the evaluation.
  const std::string check = "(() => { try { return Boolean(" + expression + "); } catch (e) { return false; } })()";
  for (auto deadline = Clock::now() + guard; Clock::now() < deadline;) {
    // An evaluation can fail while one document replaces another: that is a "not yet".
    auto value = session_->evaluate(check);
    // Only a JSON true ends the wait; Boolean() makes every successful result true or false.
    if (value && *value == true) return true;
    // A broken socket fails every later call, so waiting longer cannot succeed.
    if (session_->broken) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a polling pace, not a condition
  }
  return false;
}

bool HeadlessBrowser::click(const std::string& selector) {
  // Runs the element's click() in the page; no matching element gives false without a test
  // failure.
  json clicked = evaluate("(() => { const e = document.querySelector(" + js_string(selector) +
                          "); if (!e) return false; e.click(); return true; })()");
  // A failed evaluation gives null, which also reads as false.
  return clicked == true;
}

std::string HeadlessBrowser::text(const std::string& selector) {
  json value = evaluate("(() => { const e = document.querySelector(" + js_string(selector) +
                        "); return e ? e.innerText : ''; })()");
  // No matching element gives "", and so does a failed evaluation.
  return value.is_string() ? value.get<std::string>() : "";
}

bool HeadlessBrowser::screenshot(const std::string& path) {
  if (!ready()) return false;
  auto shot = session_->call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot || !(*shot)["data"].is_string()) {
    ADD_FAILURE() << "screenshot: " << (shot ? shot->dump() : shot.error());
    return false;
  }
  // Page.captureScreenshot returns the PNG as base64 text.
  std::string png = decode_base64((*shot)["data"].get<std::string>());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing flushes the file, so a write error shows in the stream state checked next.
  out.close();
  if (!out) ADD_FAILURE() << "could not write the screenshot " << path;
  return static_cast<bool>(out);
}

}  // namespace test_support
