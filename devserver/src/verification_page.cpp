/*
 * Builds the HTML replies of the verification address. Each public function composes a body
 * fragment and hands it to page, which wraps it in a full document with a fixed inline style and
 * restrictive response headers. Request text from a Login or a caller is escaped with html_escape
 * where it is inserted. The confirm page carries two post forms that differ only in their decision
 * value, and each sends the login's user code and form token back to the decision address.
 */
#include "verification_page.h"

namespace devserver::verification_html {

namespace {

// This style is placed inline in a <style> element. The Content-Security-Policy below allows it
// through style-src 'unsafe-inline'; every other source is 'none', so the page cannot load an
// external stylesheet.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}"
    ".code{font-family:monospace;font-size:2em;letter-spacing:.1em}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:.4em 1em}dt{font-weight:bold}"
    "dd{margin:0;font-family:monospace;overflow-wrap:anywhere}"
    "form{display:inline-block;margin-right:1em}button{font-size:1.1em;padding:.4em 1.4em}";

// The title is escaped here, but content is inserted raw, so every caller must already have
// escaped any request text inside it.
Reply page(unsigned status, std::string_view title, const std::string& content) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=utf-8";
  // The page holds a form token and decides a login: it is never cached,
  // never framed by another site (no clickjacking of the buttons), loads
  // nothing, and submits only to this server.
  reply.headers = {
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
  };
  // The title is escaped once and reused in both <title> and <h1>.
  std::string escaped_title = html_escape(title);
  reply.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
               escaped_title + "</title><style>" + std::string(kStyle) + "</style></head>\n<body>\n<h1>" +
               escaped_title + "</h1>\n" + content + "</body></html>\n";
  return reply;
}

// Under a minute the exact count is shown; from 60 s on it rounds up to whole minutes. For
// example, 59 gives "59 seconds", 60 gives "about 1 minute" and 61 gives (61+59)/60 = 2, so "about
// 2 minutes".
std::string time_left(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  std::uint64_t minutes = (seconds + 59) / 60;
  return "about " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// decision is used unescaped as both the button id and its value, and label is inserted unescaped,
// so only fixed literals may be passed here, as confirm does with "approve"/"Approve" and
// "deny"/"Deny".
std::string decision_form(const Login& login, std::string_view decision, std::string_view label) {
  return "<form method=\"post\" action=\"/computer/login/verify\">"
         "<input type=\"hidden\" name=\"user_code\" value=\"" + html_escape(login.user_code) + "\">"
         "<input type=\"hidden\" name=\"form_token\" value=\"" + html_escape(login.form_token) + "\">"
         "<button type=\"submit\" id=\"" + std::string(decision) + "\" name=\"decision\" value=\"" +
         std::string(decision) + "\">" + std::string(label) + "</button></form>";
}

}  // namespace

// Replaces the five characters that matter in HTML text and quoted attributes, so "a<b" becomes
// "a&lt;b". Every other byte, including the bytes of multi-byte UTF-8, is copied unchanged. The
// reserve fits the case with nothing to escape.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Both forms repeat the same hidden user_code and form_token, so whichever button is pressed, the
// post carries the full context plus its own decision.
Reply confirm(const Login& login, std::uint64_t seconds_left) {
  return page(200, "Confirm Computer sign-in",
              "<p>A Computer asks to be linked to your account. Approve only if the code and the Computer match "
              "what your terminal shows.</p>\n"
              "<p class=\"code\" id=\"user-code\">" + html_escape(login.user_code) + "</p>\n"
              "<dl><dt>Computer</dt><dd id=\"hostname\">" + html_escape(login.hostname) + "</dd>"
              "<dt>Home directory</dt><dd id=\"home-directory\">" + html_escape(login.home_directory) + "</dd></dl>\n"
              "<p id=\"expires\">This code expires in " + time_left(seconds_left) + ".</p>\n"
              "<p>" + decision_form(login, "approve", "Approve") + decision_form(login, "deny", "Deny") + "</p>\n");
}

// "expired" and "cancelled" get their own advice; any other state is worded generically. For
// example, "approved" gives the title "Sign-in approved" and the message "This sign-in was already
// approved; it cannot be decided again."
Reply closed(unsigned status, const Login& login, std::string_view state) {
  std::string message;
  if (state == "expired") {
    message = "This sign-in code has expired. Run the login on the Computer again to get a new code.";
  } else if (state == "cancelled") {
    message = "This sign-in was cancelled on the Computer. Run the login again to get a new code.";
  } else {
    message = "This sign-in was already " + std::string(state) + "; it cannot be decided again.";
  }
  return page(status, "Sign-in " + std::string(state),
              "<p class=\"code\" id=\"user-code\">" + html_escape(login.user_code) + "</p>\n"
              "<p id=\"state\" data-state=\"" + html_escape(state) + "\">" + html_escape(message) + "</p>\n");
}

// Every state other than approved produces the denied page; data-state always carries
// login_state_name of the actual state.
Reply decided(const Login& login) {
  bool approved = login.state == LoginState::approved;
  return page(200, approved ? "Computer connected" : "Sign-in denied",
              "<p id=\"result\" data-state=\"" + std::string(login_state_name(login.state)) + "\">" +
                  (approved ? "The Computer " + html_escape(login.hostname) +
                                  " is now linked. You can close this page; the Computer finishes on its own."
                            : "The Computer " + html_escape(login.hostname) +
                                  " was not linked. You can close this page.") +
                  "</p>\n");
}

// message is escaped inside the paragraph, and title is escaped by page.
Reply refusal(unsigned status, std::string_view title, std::string_view message) {
  return page(status, title, "<p id=\"refusal\">" + html_escape(message) + "</p>\n");
}

}  // namespace devserver::verification_html
