/*
 * Tests Ownership, which claims a configuration home by making it a 0700 directory and holding
 * exclusive flock locks on owner.lock, desktop.lock and runtime.lock inside it. The helpers test a
 * lock by opening a new file description and trying a non-blocking exclusive flock. That attempt
 * fails while any other description holds the lock, even one in the same process. A second
 * acquisition fails with WouldBlock and a fixed message, and a failed attempt leaves nothing held.
 * Copies share the locks until the last one goes, and the locks vanish with a holder that dies. A
 * home given through a link is locked under its real path.
 */
#include "instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/file_state.h"
#include "support/forked_child.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

using computer::ErrorKind;
using computer::Ownership;
using computer::SysResult;
using test_support::mode_of;

// The three lock files that acquire must hold; the tests check each one by name.
constexpr const char* kLockNames[] = {"owner.lock", "desktop.lock", "runtime.lock"};

// Holds an exclusive lock on one file, as another holder would.
class HeldLock {
 public:
  // O_CREAT makes a missing file without truncating an existing one, and 0600 applies only when
  // the file is created.
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  // flock is tried only when the open succeeded. LOCK_NB makes a held lock fail at once instead of
  // waiting, and a lock taken here lasts as long as fd_.
  bool locked() const { return fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

 private:
  computer::UniqueFd fd_;
};

// True when nobody holds the lock of `path`: a fresh open file description
// can take it (and gives it back at once).
bool lock_is_free(const std::string& path) { return HeldLock(path).locked(); }

// Stops at the first lock that is held.
bool all_locks_free(const std::string& home) {
  for (const char* name : kLockNames) {
    if (!lock_is_free(home + "/" + name)) return false;
  }
  return true;
}

// An ASSERT in a void helper returns only from the helper, so when acquisition unexpectedly
// succeeds the error checks are skipped and the caller goes on.
void expect_already_running(const SysResult<Ownership>& acquired) {
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(acquired.error().message(), "Computer is already running for this configuration");
}

class InstanceTest : public testing::Test {
 protected:
  test_support::TempDir dir;
  std::string home = dir / "home";
};

TEST_F(InstanceTest, AcquireMakesAPrivateHomeAndHoldsAllThreeLocks) {
  // With umask 0, the 0700 and 0600 modes below must come from acquire itself, not from the
  // process umask.
  test_support::ScopedUmask open_umask(0);
  // The missing parents a and b are created as well.
  std::string nested = dir / "a/b/home";
  {
    auto ownership = Ownership::acquire(nested);
    ASSERT_TRUE(ownership) << ownership.error().message();
    EXPECT_EQ(ownership->home(), nested);
    EXPECT_EQ(mode_of(nested), 0700);
    for (const char* name : kLockNames) {
      EXPECT_EQ(mode_of(nested + "/" + name), 0600) << name;
      EXPECT_FALSE(lock_is_free(nested + "/" + name)) << name;
    }
  }
  // Released, and the lock files stay.
  EXPECT_TRUE(all_locks_free(nested));
  // After release, only the three lock files remain in the home.
  EXPECT_EQ(test_support::entry_names(nested),
            (std::set<std::string>{"desktop.lock", "owner.lock", "runtime.lock"}));
}

// A home that already exists with open permissions is tightened to 0700 instead of being refused.
TEST_F(InstanceTest, ExistingOpenHomeBecomesPrivate) {
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  auto ownership = Ownership::acquire(home);
  ASSERT_TRUE(ownership) << ownership.error().message();
  EXPECT_EQ(mode_of(home), 0700);
}

// An existing lock file keeps its content, and a newly created one stays empty.
TEST_F(InstanceTest, LockFilesAreNeverTruncatedOrWritten) {
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  test_support::write_file(home + "/owner.lock", "left by an older version");
  {
    auto ownership = Ownership::acquire(home);
    ASSERT_TRUE(ownership) << ownership.error().message();
  }
  EXPECT_EQ(test_support::read_file(home + "/owner.lock"), "left by an older version");
  EXPECT_EQ(test_support::read_file(home + "/runtime.lock"), "");
}

// flock locks belong to the open file description, so a second open in the same process conflicts
// with the first holder.
TEST_F(InstanceTest, SecondAcquisitionInTheSameProcessFails) {
  auto first = Ownership::acquire(home);
  ASSERT_TRUE(first) << first.error().message();
  expect_already_running(Ownership::acquire(home));
  // The failed attempt did not disturb the holder.
  EXPECT_FALSE(lock_is_free(home + "/owner.lock"));
}

// Runs once for each lock file, with that file already locked by another holder.
class FailedAcquisition : public InstanceTest, public testing::WithParamInterface<const char*> {};

TEST_P(FailedAcquisition, HoldsNothingAfterwards) {
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  {
    HeldLock other(home + "/" + GetParam());
    ASSERT_TRUE(other.locked());
    // Whichever lock is busy, the failed attempt leaves the other two free. Once the holder lets
    // go, acquisition succeeds and frees everything when dropped.
    expect_already_running(Ownership::acquire(home));
    for (const char* name : kLockNames) {
      if (std::string(name) == GetParam()) continue;
      EXPECT_TRUE(lock_is_free(home + "/" + name)) << name;
    }
  }
  {
    auto ownership = Ownership::acquire(home);
    ASSERT_TRUE(ownership) << ownership.error().message();
  }
  EXPECT_TRUE(all_locks_free(home));
}

// Each instance is named by the lock name up to its dot: owner.lock gives owner.
INSTANTIATE_TEST_SUITE_P(EachLockFile, FailedAcquisition, testing::ValuesIn(kLockNames),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

// A directory named runtime.lock makes opening that lock fail with the system's IsADirectory kind,
// and owner.lock and desktop.lock are free again afterwards.
TEST_F(InstanceTest, LockFileThatCannotBeOpenedIsTheSystemsError) {
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/runtime.lock").c_str(), 0700), 0);
  auto acquired = Ownership::acquire(home);
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().kind(), ErrorKind::IsADirectory);
  EXPECT_TRUE(lock_is_free(home + "/owner.lock"));
  EXPECT_TRUE(lock_is_free(home + "/desktop.lock"));
}

// Any kind but WouldBlock is expected, and the file is left as it was.
TEST_F(InstanceTest, HomeThatIsAFileCannotBeAcquired) {
  test_support::write_file(home, "a file");
  auto acquired = Ownership::acquire(home);
  ASSERT_FALSE(acquired);
  EXPECT_NE(acquired.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(test_support::read_file(home), "a file");
}

// Copies and moves share one set of locks. After the original and the copy are destroyed, the
// moved-to object still holds them, and only its reset frees them.
TEST_F(InstanceTest, CopiesShareTheLocksAndTheLastReleasesThem) {
  auto original = std::make_unique<Ownership>(Ownership::acquire(home).value());
  auto copy = std::make_unique<Ownership>(*original);
  auto moved_to = std::make_unique<Ownership>(std::move(*copy));
  copy.reset();
  original.reset();
  expect_already_running(Ownership::acquire(home));
  EXPECT_EQ(moved_to->home(), home);
  moved_to.reset();
  EXPECT_TRUE(all_locks_free(home));
  EXPECT_TRUE(Ownership::acquire(home));
}

// acquire resolves the link, so home() and the lock files belong to the real directory. check_home
// accepts any spelling that resolves to that directory.
TEST_F(InstanceTest, HomeGivenThroughALinkIsOwnedByItsRealPath) {
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);

  auto ownership = Ownership::acquire(link);
  ASSERT_TRUE(ownership) << ownership.error().message();
  EXPECT_EQ(ownership->home(), home);
  for (const std::string& path : {home, link, home + "/.", dir / "home/../home"}) {
    auto checked = ownership->check_home(path);
    EXPECT_TRUE(checked) << path << ": " << checked.error().message();
  }
  // The same lock files under the other name.
  expect_already_running(Ownership::acquire(home));
}

// A sibling, the parent and a subdirectory of the home are all refused with InvalidInput. A path
// that does not exist fails with the system's NotFound error instead.
TEST_F(InstanceTest, CheckHomeRefusesOtherDirectories) {
  auto ownership = Ownership::acquire(home);
  ASSERT_TRUE(ownership) << ownership.error().message();
  std::string sibling = dir / "sibling";
  ASSERT_EQ(::mkdir(sibling.c_str(), 0700), 0);
  std::string inside = home + "/executions";
  ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);

  for (const std::string& path : {sibling, dir.path(), inside}) {
    auto checked = ownership->check_home(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(checked.error().message(), "Computer ownership belongs to another configuration directory");
  }

  auto missing = ownership->check_home(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// run_async waits for the asynchronous acquisition, and the second attempt is refused while the
// first result is alive.
TEST_F(InstanceTest, AcquireAsyncRunsOnThePool) {
  auto ownership = test_support::run_async(Ownership::acquire_async(home));
  ASSERT_TRUE(ownership) << ownership.error().message();
  EXPECT_EQ(ownership->home(), home);
  expect_already_running(test_support::run_async(Ownership::acquire_async(home)));
}

// A pending load or save holds the home directory even when the Ownership it
// was started from is dropped before it runs.
TEST_F(InstanceTest, PendingOperationsKeepTheirOwnership) {
  // save_config and load_config return pending operations that keep the home held after owner is
  // reset, as the refused acquisition shows. The locks are free only after both have run and been
  // destroyed.
  auto owner = std::make_unique<Ownership>(Ownership::acquire(home).value());
  computer::config::ComputerConfig config{"https://vorn.example", "c-1", "secret", home};
  auto pending_save = owner->save_config(config, false);
  auto pending_load = owner->load_config();
  owner.reset();
  expect_already_running(Ownership::acquire(home));

  ASSERT_TRUE(test_support::run_async(std::move(pending_save)));
  auto loaded = test_support::run_async(std::move(pending_load));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, config);
  EXPECT_TRUE(all_locks_free(home));
}

// Exit status of a child that tried to acquire: 0 refused as already running,
// 1 acquired, 2 failed otherwise.
[[noreturn]] void try_acquire_in_child(const std::string& home) {
  // Runs only in the forked child. _exit leaves without running the destructors and exit handlers
  // copied from the parent.
  auto acquired = Ownership::acquire(home);
  if (acquired) ::_exit(1);
  bool running = acquired.error().kind() == ErrorKind::WouldBlock &&
                 acquired.error().message() == "Computer is already running for this configuration";
  ::_exit(running ? 0 : 2);
}

TEST_F(InstanceTest, SecondProcessFailsAtOnce) {
  auto ownership = Ownership::acquire(home);
  ASSERT_TRUE(ownership) << ownership.error().message();
  // The child opens the lock files itself, so the parent's locks make it fail at once; exit status
  // 0 means it was refused as already running.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) try_acquire_in_child(home);
  test_support::ForkedChild child(pid);
  int status = child.reap();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child acquires, signals through the pipe and then waits forever. After it is killed, the
// kernel releases its flock locks, so the parent acquires with no stale lock to clean up.
TEST_F(InstanceTest, ProcessThatDiedHoldingTheLocksLeavesNoStaleLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto acquired = Ownership::acquire(home);
    if (!acquired) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  test_support::ForkedChild holder(pid);
  ::close(ready[1]);
  char byte = 0;
  // read returns 1 once the child has written. If the child exits without acquiring, read returns
  // 0, because the parent closed its own write end first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not acquire";
  ::close(ready[0]);

  expect_already_running(Ownership::acquire(home));
  holder.kill_and_reap();
  auto ownership = Ownership::acquire(home);
  EXPECT_TRUE(ownership) << ownership.error().message();
}

}  // namespace
