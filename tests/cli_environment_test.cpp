// The inputs the entry resolves from arguments and environment, the option
// scan of login and desktop, and the server address rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "authorization/urls.h"
#include "cli_environment.h"
#include "entry.h"
#include "support/test_support.h"

namespace {

using tavik_link::Arguments;
namespace env = tavik_link::cli_environment;

// Changes environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// --- option ---------------------------------------------------------------

struct OptionCase {
  Arguments args;
  std::string name;
  std::optional<std::string> expected;
};

TEST(CliOption, FindsTheElementAfterTheFirstExactToken) {
  const OptionCase cases[] = {
      {{"run", "--home", "h"}, "home", "h"},
      {{"run", "--home", "a", "--home", "b"}, "home", "a"},  // the first one wins
      {{"run", "--home"}, "home", std::nullopt},             // last element: absent
      {{"run"}, "home", std::nullopt},
      {{"run", "--home", "--server"}, "home", "--server"},  // the value's form is not judged
      {{"run", "--home", ""}, "home", ""},
      {{"--home", "h"}, "home", "h"},                      // element 0 is searched too
      {{"run", "--Home", "h"}, "home", std::nullopt},       // case-sensitive
      {{"run", "--home=h"}, "home", std::nullopt},
      {{"run", "-home", "h"}, "home", std::nullopt},
      {{"activate", "--code", "c", "--server", "s"}, "server", "s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::option(c.args, c.name), c.expected) << testing::PrintToString(c.args);
  }
}

// --- home directories -----------------------------------------------------

TEST(CliHome, DefaultHomeIsJoinedToHomeThenUserProfileThenCurrentDirectory) {
  ScopedEnv scoped;
  struct Case {
    std::optional<std::string> home, user_profile;
    std::string expected;
  };
  const Case cases[] = {
      {"/Users/ann", "/profile", "/Users/ann/.tavik-link"},
      {"/Users/ann/", std::nullopt, "/Users/ann/.tavik-link"},
      {"relative", std::nullopt, "relative/.tavik-link"},  // derived even when unusable as user home
      {"", "/profile", ".tavik-link"},                      // set counts, whatever the value
      {std::nullopt, "/profile", "/profile/.tavik-link"},
      {std::nullopt, std::nullopt, "./.tavik-link"},
  };
  for (const auto& c : cases) {
    c.home ? scoped.set("HOME", *c.home) : scoped.unset("HOME");
    c.user_profile ? scoped.set("USERPROFILE", *c.user_profile) : scoped.unset("USERPROFILE");
    EXPECT_EQ(tavik_link::default_config_home(), c.expected)
        << "HOME=" << c.home.value_or("<unset>") << " USERPROFILE=" << c.user_profile.value_or("<unset>");
  }
}

TEST(CliHome, OptionThenNonEmptyEnvironmentThenDefault) {
  ScopedEnv scoped;
  scoped.set("HOME", "/Users/ann");
  scoped.unset("USERPROFILE");

  scoped.set("TAVIK_COMPUTER_HOME", "/from/env");
  EXPECT_EQ(env::config_home({"run", "--home", "/from/option"}), "/from/option");
  EXPECT_EQ(env::config_home({"run", "--home"}), "/from/env");  // no value: not an error
  EXPECT_EQ(env::config_home({"run"}), "/from/env");

  scoped.set("TAVIK_COMPUTER_HOME", "");
  EXPECT_EQ(env::config_home({"run"}), "/Users/ann/.tavik-link");
  scoped.unset("TAVIK_COMPUTER_HOME");
  EXPECT_EQ(env::config_home({"run", "--home"}), "/Users/ann/.tavik-link");
}

TEST(CliHome, UserHomeMustBeAnAbsoluteLocalPath) {
  ScopedEnv scoped;
  const std::string refused = "native home directory is unavailable or not a local absolute path";
  struct Case {
    std::optional<std::string> home;
    bool accepted;
  };
  const Case cases[] = {
      {"/Users/ann", true}, {"/", true},          {"relative/home", false}, {"", false},
      {"./home", false},    {std::nullopt, false}, {"/bad\xff", false},
  };
  for (const auto& c : cases) {
    c.home ? scoped.set("HOME", *c.home) : scoped.unset("HOME");
    auto user_home = env::user_home_directory();
    if (c.accepted) {
      EXPECT_EQ(user_home, *c.home);
    } else {
      EXPECT_EQ(user_home, std::unexpected(refused)) << c.home.value_or("<unset>");
    }
  }
}

TEST(CliEnvironment, NoTrayCountsPresenceOnly) {
  ScopedEnv scoped;
  scoped.unset("TAVIK_COMPUTER_NO_TRAY");
  EXPECT_FALSE(env::no_tray());
  scoped.set("TAVIK_COMPUTER_NO_TRAY", "");
  EXPECT_TRUE(env::no_tray());
  scoped.set("TAVIK_COMPUTER_NO_TRAY", "0");
  EXPECT_TRUE(env::no_tray());
}

// --- hostname -------------------------------------------------------------

class Hostname : public testing::Test {
 protected:
  // A search path on which `hostname` is whatever the test puts there.
  void SetUp() override {
    ::mkdir(bin_.c_str(), 0755);
    scoped_.set("PATH", bin_);
    scoped_.unset("HOSTNAME");
    scoped_.unset("COMPUTERNAME");
  }

  void install_hostname_program(const std::string& script) {
    std::string path = bin_ + "/hostname";
    test_support::write_file(path, "#!/bin/sh\n" + script + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  test_support::TempDir dir_;
  std::string bin_ = dir_ / "bin";
  ScopedEnv scoped_;
};

TEST_F(Hostname, IsComputerWhenNothingNamesTheMachine) {
  EXPECT_EQ(env::hostname(), "Computer");
}

TEST_F(Hostname, VariablesAreTrimmedOfUnicodeWhiteSpace) {
  scoped_.set("HOSTNAME", " \t\u00A0\u3000studio-mac\u2003\n");
  EXPECT_EQ(env::hostname(), "studio-mac");
  scoped_.set("HOSTNAME", "  two words ");
  EXPECT_EQ(env::hostname(), "two words");
}

TEST_F(Hostname, ComputerNameServesOnlyWhenHostnameIsUnsetOrNotText) {
  scoped_.set("COMPUTERNAME", " office-pc ");
  EXPECT_EQ(env::hostname(), "office-pc");
  scoped_.set("HOSTNAME", "bad\xff");
  EXPECT_EQ(env::hostname(), "office-pc");
  scoped_.set("HOSTNAME", "host");
  EXPECT_EQ(env::hostname(), "host");
}

TEST_F(Hostname, BlankHostnameFallsThroughToTheProgramNotToComputerName) {
  scoped_.set("HOSTNAME", "  \u00A0 ");
  scoped_.set("COMPUTERNAME", "office-pc");
  EXPECT_EQ(env::hostname(), "Computer");  // no program on the path

  install_hostname_program("printf ' from-program \\n'");
  EXPECT_EQ(env::hostname(), "from-program");
}

TEST_F(Hostname, ProgramOutputIsDecodedLossilyAndItsStatusIgnored) {
  install_hostname_program("printf '\\t mac\\377book\\n'; exit 3");
  EXPECT_EQ(env::hostname(), "mac\uFFFDbook");
}

TEST_F(Hostname, BlankProgramOutputGivesComputer) {
  install_hostname_program("printf ' \\n\\n'");
  EXPECT_EQ(env::hostname(), "Computer");
  install_hostname_program("exit 0");
  EXPECT_EQ(env::hostname(), "Computer");
}

// --- validation scan ------------------------------------------------------

struct ScanCase {
  Arguments args;
  std::string error;  // empty: accepted
};

TEST(ValidateOptions, AcceptsKnownOptionsOnceEach) {
  const ScanCase cases[] = {
      {{"login"}, ""},
      {{"login", "--home", "-"}, ""},  // one character is a value
      {{"login", "--home", "x", "--server", "x", "--no-browser"}, ""},
      {{"login", "--server", "https://a", "--home", "--server-like"}, "--home requires a value"},
      {{"login", "--home", "--no-browser"}, "--home requires a value"},
      {{"login", "--home"}, "--home requires a value"},
      {{"login", "--home", "--server", "x"}, "--home requires a value"},
      {{"login", "--server", ""}, "--server requires a value"},
      {{"login", "--server", "--"}, "--server requires a value"},
      {{"login", "--no-browser", "--no-browser"}, "duplicate option: --no-browser"},
      {{"login", "--home", "a", "--home"}, "duplicate option: --home"},  // before the value is looked at
      {{"login", "--code", "x"}, "unknown login option: --code"},
      {{"login", "--no-browser", "stray"}, "unknown login option: stray"},
      {{"login", "--home", "a", "--code", "--code"}, "unknown login option: --code"},
      {{"login", "--HOME", "a"}, "unknown login option: --HOME"},
      {{"login", "--home=a"}, "unknown login option: --home=a"},
  };
  for (const auto& c : cases) {
    auto valid = tavik_link::validate_options(c.args, "login");
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << testing::PrintToString(c.args) << ": " << valid.error();
    } else {
      EXPECT_EQ(valid, std::unexpected(c.error)) << testing::PrintToString(c.args);
    }
  }
}

TEST(ValidateOptions, NamesTheCommandInUnknownOptions) {
  EXPECT_EQ(tavik_link::validate_options({"desktop", "--code", "x"}, "desktop"),
            std::unexpected(std::string("unknown desktop option: --code")));
  EXPECT_EQ(tavik_link::validate_options({"desktop", "--home", "a", "--home", "a"}, "desktop"),
            std::unexpected(std::string("duplicate option: --home")));
}

// --- server address rules -------------------------------------------------

struct UrlCase {
  std::string input;
  std::string expected;  // the normalised URL, or the error message
};

// Readable in a failure message, unlike std::expected itself.
std::string describe(const std::expected<std::string, std::string>& result) {
  return result ? "ok: " + *result : "error: " + result.error();
}

const std::string kPlainHttp = "invalid server URL: http is only allowed for loopback addresses; use https";
const std::string kScheme = "invalid server URL: only https addresses are allowed (http for loopback addresses)";
const std::string kNoHost = "invalid server URL: the address must name a host";
const std::string kCredentials = "invalid server URL: the address must not carry a user name or password";
const std::string kInvalid = "invalid server URL: the address is not a URL of the form https://host/path";
const std::string kQuery = "invalid server URL: the address must not carry a query or fragment";

TEST(ServerUrl, NormalisesAcceptedAddresses) {
  const UrlCase cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/base///", "https://api.example.com/base"},
      {"https://api.example.com:443/", "https://api.example.com"},
      {"https://api.example.com:/v1", "https://api.example.com/v1"},
      {"https://api.example.com:8443/", "https://api.example.com:8443"},
      {"HTTPS://API.Example.COM/Path", "https://api.example.com/Path"},
      {"https://api.example.com/a/../b/", "https://api.example.com/b"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST", "http://localhost"},
      {"http://localhost:80/", "http://localhost"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://127.255.3.4", "http://127.255.3.4"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(tavik_link::authorization::server_url(c.input)), "ok: " + c.expected) << c.input;
  }
}

TEST(ServerUrl, RefusesUnsafeMalformedAndDecoratedAddresses) {
  const UrlCase cases[] = {
      {"http://example.com", kPlainHttp},
      {"http://128.0.0.1", kPlainHttp},
      {"http://[::2]", kPlainHttp},
      {"http://localhost.example.com", kPlainHttp},
      {"http://localhost@example.com", kCredentials},
      {"ftp://example.com", kScheme},
      {"localhost:8080", kScheme},
      {"https://user@example.com", kCredentials},
      {"https://user:secret@example.com", kCredentials},
      {"https://:@example.com", kCredentials},
      {"http://user@localhost", kCredentials},
      {"mailto:someone@example.com", kScheme},
      {"https:/example.com", kNoHost},
      {"https://", kNoHost},
      {"", kInvalid},
      {"example.com", kInvalid},
      {"/v1/computer", kInvalid},
      {"https://exa mple.com", kInvalid},
      {"https://example.com/?x=1", kQuery},
      {"https://example.com/?", kQuery},
      {"https://example.com/#top", kQuery},
      {"https://example.com/path#", kQuery},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(tavik_link::authorization::server_url(c.input)), "error: " + c.expected) << c.input;
  }
}

TEST(SafeUrl, KeepsQueryAndFragmentAndThePath) {
  const UrlCase accepted[] = {
      {"https://example.com", "https://example.com/"},
      {"https://Example.com:443/device?code=AB-12#now", "https://example.com/device?code=AB-12#now"},
      {"http://127.0.0.1:9/verify/", "http://127.0.0.1:9/verify/"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(describe(tavik_link::authorization::safe_url(c.input)), "ok: " + c.expected) << c.input;
  }
  EXPECT_EQ(describe(tavik_link::authorization::safe_url("https://a:b@example.com")),
            "error: invalid URL: the address must not carry a user name or password");
  EXPECT_EQ(describe(tavik_link::authorization::safe_url("http://example.com/device")),
            "error: invalid URL: http is only allowed for loopback addresses; use https");
  EXPECT_EQ(describe(tavik_link::authorization::safe_url("device")),
            "error: invalid URL: the address is not a URL of the form https://host/path");
}

}  // namespace
