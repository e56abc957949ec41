// The home is used only when nobody but its user can have put things in it.
#include "home_trust.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "instance.h"
#include "support/file_state.h"
#include "support/test_support.h"
#include "tools/execution_ledger.h"

namespace {

using computer::ErrorKind;
using computer::Ownership;
using test_support::mode_of;

constexpr uid_t kNobody = 65534;

class HomeTrustTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(home.c_str(), 0700), 0); }

  // Acquiring the home fails with one line naming `path` and containing `says`.
  void expect_refused(const std::string& path, const std::string& says) {
    auto acquired = Ownership::acquire(home);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().kind(), ErrorKind::PermissionDenied);
    std::string message = acquired.error().message();
    EXPECT_TRUE(message.starts_with(path + " ")) << message;
    EXPECT_NE(message.find(says), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }

  test_support::TempDir dir;
  std::string home = dir / "home";
};

TEST_F(HomeTrustTest, WritableByOthersIsRefusedAndLeftAsItIs) {
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  expect_refused(home, "chmod o-w " + home);
  EXPECT_EQ(mode_of(home), 0777);  // not silently repaired
  EXPECT_FALSE(std::filesystem::exists(home + "/owner.lock"));
}

TEST_F(HomeTrustTest, GroupWritableOnlyForTheUsersOwnGroup) {
  // The primary group of the user, as umask 002 leaves a new directory.
  struct passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), user->pw_gid), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  {
    auto acquired = Ownership::acquire(home);
    ASSERT_TRUE(acquired) << acquired.error().message();
  }
  EXPECT_EQ(mode_of(home), 0700);

  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another group needs root";
  struct group* other = ::getgrnam("nogroup");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->gr_gid, user->pw_gid);
  ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), other->gr_gid), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  expect_refused(home, "chmod g-w " + home);
}

TEST_F(HomeTrustTest, HomeOrFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  expect_refused(home, "belongs to uid 65534");

  // A home of this user holding another user's configuration.
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  std::string config = computer::config::ComputerConfig::file(home);
  test_support::write_file(config, R"({"vornServerUrl":"https://x","computerId":"c","credential":"s"})");
  ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  auto loaded = computer::config::ComputerConfig::load(home);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), config + " belongs to uid 65534, not to the user running the Computer (uid 0);"
                                               " give it to that user or choose another home");
}

TEST_F(HomeTrustTest, SymbolicLinksInTheHomeAreNotFollowed) {
  std::string target = dir / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (home + "/runtime.lock").c_str()), 0);
  expect_refused(home + "/runtime.lock", "is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(target));  // nothing created through the link

  ASSERT_EQ(::unlink((home + "/runtime.lock").c_str()), 0);
  test_support::write_file(target, R"({"vornServerUrl":"https://x","computerId":"c","credential":"s"})");
  std::string config = computer::config::ComputerConfig::file(home);
  ASSERT_EQ(::symlink(target.c_str(), config.c_str()), 0);
  auto loaded = computer::config::ComputerConfig::load(home);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), config + " is a symbolic link; the Computer follows no links in its home");
}

TEST_F(HomeTrustTest, AReceiptThatIsNotThisUsersRegularFileIsUnreadable) {
  namespace ledger = computer::tools::execution_ledger;
  std::string executions = home + "/executions";
  ASSERT_TRUE(ledger::create_private_directory(executions));
  std::string planted = dir / "planted.json";
  test_support::write_file(planted, "{}");
  std::string name = ledger::receipt_file_name("planted");
  ASSERT_EQ(::symlink(planted.c_str(), (executions + "/" + name).c_str()), 0);
  // Not read: moved aside, and the ledger opens without it.
  auto opened = ledger::ExecutionLedger::open(executions);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->receipts().empty());
  EXPECT_TRUE(std::filesystem::is_symlink(executions + "/" + name + ".corrupt"));
  EXPECT_EQ(test_support::read_file(planted), "{}");

  // The directory of the receipts is held to the same rule as the home.
  ASSERT_EQ(::chmod(executions.c_str(), 0777), 0);
  auto open_dir = ledger::ExecutionLedger::open(executions);
  ASSERT_FALSE(open_dir);
  EXPECT_NE(open_dir.error().message.find("chmod o-w " + executions), std::string::npos) << open_dir.error().message;
}

}  // namespace
