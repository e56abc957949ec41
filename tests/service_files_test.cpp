// The texts of the service files: the systemd unit's quoting read back, and
// the launchd property list checked by a real XML reader (xmllint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/launchd_plist.h"
#include "service/systemd_unit.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

using namespace tavik_link::service;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

// The program path contains spaces, so the unit's quoting is exercised even for the first
// argument.
const std::string kProgram = "/Applications/Tavik Link.app/Contents/MacOS/tavik-link";

TEST(SystemdUnit, ArgumentsSurviveTheQuoting) {
  // The homes carry characters that systemd would otherwise treat specially: % specifiers, $
  // variables, double quotes, backslashes including a trailing one, single quotes and a non-ASCII
  // letter.
  const std::string homes[] = {
      "/home/a/.tavik-link", "/home/a/with space", "/h/100%", "/h/%%n%i", "/h/$HOME/${X}/$$",
      R"(/h/"quoted")",      R"(/h/back\slash\)",  "/h/tab-less 'single' é",
  };
  for (const std::string& home : homes) {
    SCOPED_TRACE(home);
    auto unit = systemd_unit(kProgram, home);
    ASSERT_TRUE(unit) << unit.error();
    // The unit text is parsed back, and the ExecStart words must be exactly the program, "run",
    // "--home" and the home, unaltered.
    auto arguments = systemd_exec_arguments(*unit);
    ASSERT_TRUE(arguments);
    EXPECT_EQ(*arguments, (Strings{kProgram, "run", "--home", home}));
  }
}

TEST(SystemdUnit, QuotingEscapesWhatSystemdWouldExpand) {
  // Worked example: % becomes %%, $ becomes $$, a double quote becomes \" and a backslash becomes
  // \\. The whole value is wrapped in double quotes, which keeps the space inside a single
  // argument.
  EXPECT_EQ(systemd_quote(R"(a b%c$d"e\f)"), R"("a b%%c$$d\"e\\f")");
}

TEST(ServiceFiles, PathsAUnitCannotCarryAreRefused) {
  // The refused homes are a relative path, an empty path, and paths containing a newline, a tab or
  // the DEL control character.
  const std::string bad[] = {"relative/home", "", "/h/new\nline", "/h/tab\there", std::string("/h/\x7f")};
  for (const std::string& home : bad) {
    SCOPED_TRACE(home);
    auto unit = systemd_unit(kProgram, home);
    ASSERT_FALSE(unit);
    // The error text stays on one line, even when the refused home contained a newline.
    EXPECT_EQ(unit.error().find('\n'), std::string::npos);
    // The property list refuses the same homes.
    EXPECT_FALSE(launchd_plist(kProgram, home, "/Users/a/Library/Logs/Tavik Link.log"));
  }
}

TEST(SystemdUnit, AForeignExecStartIsNotMisread) {
  // The first text has no ExecStart line at all.
  EXPECT_FALSE(systemd_exec_arguments("[Service]\nType=simple\n"));
  // The words of this ExecStart are not double-quoted.
  EXPECT_FALSE(systemd_exec_arguments("ExecStart=/usr/bin/x run\n"));
  // This ExecStart has an unterminated quote.
  EXPECT_FALSE(systemd_exec_arguments("ExecStart=\"/usr/bin/x\" \"run\n"));
}

// The value xmllint finds at `xpath` in `document`.
std::string xpath(const std::string& document, const std::string& path) {
  test_support::TempDir dir;
  test_support::write_file(dir / "agent.plist", document);
  // --nonet keeps xmllint from fetching anything over the network while it parses.
  test_support::ProcessOutcome outcome = test_support::run_process(
      {"/usr/bin/xmllint", {"--nonet", "--xpath", path, dir / "agent.plist"}, {}, {}});
  // This is an EXPECT, not an ASSERT, so the output is still returned and compared when xmllint
  // fails.
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // xmllint ends what it prints with a newline of its own.
  if (outcome.out.ends_with('\n')) outcome.out.pop_back();
  return outcome.out;
}

TEST(LaunchdPlist, AnXmlReaderSeesEveryValueAsWritten) {
  // The home contains every character XML escapes: &, <, >, " and '.
  const std::string home = "/Users/a & b/<tavik> \"q\" 'l'";
  const std::string log = "/Users/a & b/Library/Logs/Tavik Link.log";
  auto plist = launchd_plist(kProgram, home, log);
  ASSERT_TRUE(plist) << plist.error();
  // In the raw text each of these appears as its entity, in the order &amp;, &lt;, &gt;, &quot;
  // and &apos;.
  EXPECT_THAT(*plist, HasSubstr("<string>/Users/a &amp; b/&lt;tavik&gt; &quot;q&quot; &apos;l&apos;</string>"));

  // In a property list each value is the element that follows its key, hence the
  // following-sibling::*[1] steps below.
  const std::string top = "/plist/dict/";
  EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='Label']/following-sibling::*[1])"), "ai.tavik.link");
  // XPath positions start at 1, so string[i] is compared with expected[i - 1].
  for (int i = 1; i <= 4; ++i) {
    const Strings expected{kProgram, "run", "--home", home};
    EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='ProgramArguments']/following-sibling::*[1]/string[" +
                                std::to_string(i) + "])"),
              expected[static_cast<std::size_t>(i - 1)]);
  }
  EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='EnvironmentVariables']/following-sibling::*[1]/key)"),
            "TAVIK_COMPUTER_NO_TRAY");
  EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='EnvironmentVariables']/following-sibling::*[1]/string)"), "1");
  // name() yields the element's tag, so a <true/> value reads as "true".
  EXPECT_EQ(xpath(*plist, "name(" + top + "key[.='RunAtLoad']/following-sibling::*[1])"), "true");
  EXPECT_EQ(xpath(*plist, "name(" + top + "key[.='KeepAlive']/following-sibling::*[1]/key[.='SuccessfulExit']"
                          "/following-sibling::*[1])"),
            "false");
  EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='ThrottleInterval']/following-sibling::*[1])"), "10");
  // Standard output and standard error both go to the same log path.
  for (const char* key : {"StandardOutPath", "StandardErrorPath"}) {
    EXPECT_EQ(xpath(*plist, "string(" + top + "key[.='" + key + "']/following-sibling::*[1])"), log);
  }

  // Reading the arguments back from the property list must give the same four words that were
  // written in.
  auto arguments = launchd_program_arguments(*plist);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, (Strings{kProgram, "run", "--home", home}));
}

}  // namespace
