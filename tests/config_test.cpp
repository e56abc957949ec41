/*
 * Tests the SHA-256 helper, the core record that reads and writes config.json in a home directory,
 * and the application record that adds a login server kept in a separate metadata file. Core tests
 * check exact bytes, round trips, error kinds and messages, private permissions, and that failed
 * saves leave no temporary files. They also check that a reader racing a forked writer only ever
 * sees whole files. Application tests go through an Ownership acquired on the home in SetUp, run
 * its asynchronous saves and loads with run_async, and check the metadata before config.json is
 * written. They also check that saves stay in the owned home.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app_config.h"
#include "files.h"
#include "instance.h"
#include "sha256.h"
#include "support/file_state.h"
#include "support/forked_child.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

using computer::ErrorKind;
using computer::Ownership;
using CoreConfig = computer::config::ComputerConfig;
using AppConfig = tavik_link::config::ComputerConfig;
using test_support::entry_names;
using test_support::entry_names_with_prefix;
using test_support::mode_of;
using test_support::run_async;

// Every invalid-data message from loading config.json begins with this text.
constexpr const char* kPrefix = "invalid Computer configuration: ";

// Leftover temporary files are recognised by their .tmp prefix.
std::set<std::string> temporaries(const std::string& home) { return entry_names_with_prefix(home, ".tmp"); }

// Metadata files share the login-server- prefix, followed by a digest.
std::set<std::string> metadata_files(const std::string& home) {
  return entry_names_with_prefix(home, "login-server-");
}

// An unchanged inode shows that the file was not replaced by a new one, which equal bytes alone
// cannot show.
struct Identity {
  ino_t inode;
  std::string bytes;
};

Identity identity_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, test_support::read_file(path)};
}

// ---------------------------------------------------------------- SHA-256

TEST(Sha256Test, KnownDigestsAcrossBlockBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // 55 bytes is the longest message whose padding and length fit in one 64-byte block, 64 bytes
  // forces a second block, and a million bytes spans many. The last input has an embedded NUL, so
  // it is built with an explicit length; it is the same input whose digest names the metadata file
  // in the first metadata test.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("c-1\0secret", 10), "1761d6106e757e03619db846f7eb3f2b43284ca7ca895f5f4387719d640c5b09"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(computer::sha256_hex(input), digest) << "input of " << input.size() << " bytes";
  }
}

// ------------------------------------------------------- core config.json

class CoreConfigTest : public testing::Test {
 protected:
  test_support::TempDir dir;
  std::string home = dir / "home";
  // The home lies under the temporary directory but does not exist yet; saving creates it.
  CoreConfig config{"https://vorn.example/api", "c-1", "secret", home};

  // Places raw text where load reads config.json, bypassing the record's serializer, so malformed
  // files can be tested.
  void write_config_text(const std::string& text) {
    ASSERT_TRUE(computer::files::create_directories(home));
    test_support::write_file(CoreConfig::file(home), text);
  }
};

TEST_F(CoreConfigTest, PathsAreInsideTheHome) {
  EXPECT_EQ(CoreConfig::file(home), home + "/config.json");
  EXPECT_EQ(config.state_directory(), home + "/executions");
}

// save_new writes two-space indented JSON with the keys in this order and a trailing newline, and
// leaves nothing else in the home.
TEST_F(CoreConfigTest, SaveWritesTheExactBytes) {
  ASSERT_TRUE(config.save_new());
  EXPECT_EQ(test_support::read_file(home + "/config.json"),
            "{\n"
            "  \"vornServerUrl\": \"https://vorn.example/api\",\n"
            "  \"computerId\": \"c-1\",\n"
            "  \"credential\": \"secret\"\n"
            "}\n");
  EXPECT_EQ(entry_names(home), std::set<std::string>{"config.json"});
}

// Covers empty fields, quotes and backslashes, tab, newline and raw control bytes, and non-ASCII
// text. Each save replaces the last, so load must return each record exactly, and no temporary may
// remain.
TEST_F(CoreConfigTest, EveryStringSurvivesARoundTrip) {
  const CoreConfig records[] = {
      {"", "", "", home},
      {"https://vorn.example/a/b?q=1", "计算机-1", "pa\"ss\\word", home},
      {"http://[::1]:8080/", "tab\tnew\nline", std::string("ctl\x01\x1f", 5), home},
      {"https://vorn.example/\u00e9", "id with spaces", "😀", home},
  };
  for (const auto& record : records) {
    ASSERT_TRUE(record.save());
    auto loaded = CoreConfig::load(home);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, record);
  }
  EXPECT_TRUE(temporaries(home).empty());
}

// Unknown keys, including nested values and a loginServer key, are ignored, and key order does not
// matter.
TEST_F(CoreConfigTest, LoadIgnoresKeysItDoesNotKnow) {
  write_config_text(R"({"credential":"secret","extra":{"nested":[1,2]},"computerId":"c-1",)"
                    R"("vornServerUrl":"https://vorn.example/api","loginServer":"x"})");
  auto loaded = CoreConfig::load(home);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, config);
}

// Cases with an empty reason only require the prefix followed by some text; the others pin the
// full message. A duplicate key is refused rather than one copy winning, and both trailing text
// and a byte that is not valid UTF-8 make the file invalid.
TEST_F(CoreConfigTest, LoadRefusesInvalidFilesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string reason;  // empty: any reader text
  };
  const Case cases[] = {
      {R"({"vornServerUrl":"u","computerId":"c"})", "missing field `credential`"},
      {R"({"computerId":"c","credential":"s"})", "missing field `vornServerUrl`"},
      {R"({"vornServerUrl":"u","computerId":"c","computerId":"d","credential":"s"})",
       "duplicate field `computerId`"},
      {R"({"vornServerUrl":"u","computerId":"c","credential":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"vornServerUrl":"u","computerId":null,"credential":"s"})",
       "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected struct ComputerConfig"},
      {"", ""},
      {"{", ""},
      {R"({"vornServerUrl":"u","computerId":"c","credential":"s"} trailing)", ""},
      {"{\"vornServerUrl\":\"u\",\"computerId\":\"\xff\",\"credential\":\"s\"}", ""},
  };
  for (const auto& [text, reason] : cases) {
    write_config_text(text);
    auto loaded = CoreConfig::load(home);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidData) << text;
    if (reason.empty()) {
      EXPECT_TRUE(loaded.error().message().starts_with(kPrefix)) << loaded.error().message();
      EXPECT_GT(loaded.error().message().size(), std::string(kPrefix).size()) << text;
    } else {
      EXPECT_EQ(loaded.error().message(), kPrefix + reason) << text;
    }
  }
}

// A missing file keeps the NotFound kind and the operating system's message, without the
// invalid-configuration prefix.
TEST_F(CoreConfigTest, LoadOfMissingFileIsNotFound) {
  auto loaded = CoreConfig::load(home);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(loaded.error().message(), "No such file or directory (os error 2)");
}

// The explicit length keeps the embedded NUL. save_new must refuse with EEXIST and leave those old
// bytes and no temporary file.
TEST_F(CoreConfigTest, SaveNewOverAnExistingFileFailsAndKeepsItByteForByte) {
  const std::string old_bytes = std::string("not even json \0 but kept", 24);
  write_config_text(old_bytes);
  auto saved = config.save_new();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(saved.error().os_code(), EEXIST);
  EXPECT_EQ(test_support::read_file(CoreConfig::file(home)), old_bytes);
  EXPECT_EQ(entry_names(home), std::set<std::string>{"config.json"});
}

// Unlike save_new, save replaces an existing file, and only config.json remains.
TEST_F(CoreConfigTest, SaveReplacesAnExistingFile) {
  ASSERT_TRUE(config.save_new());
  CoreConfig other = config;
  other.credential = "rotated";
  ASSERT_TRUE(other.save());
  EXPECT_EQ(*CoreConfig::load(home), other);
  EXPECT_EQ(entry_names(home), std::set<std::string>{"config.json"});
}

// With umask 0, the created home still gets mode 0700 and the file 0600.
TEST_F(CoreConfigTest, NewHomeIsPrivateEvenUnderAnOpenUmask) {
  test_support::ScopedUmask open_umask(0);
  config.home = dir / "a/b/home";
  ASSERT_TRUE(config.save_new());
  EXPECT_EQ(mode_of(config.home), 0700);
  EXPECT_EQ(mode_of(CoreConfig::file(config.home)), 0600);
}

// save tightens an existing home from 0755 and an existing file from 0644, replacing its content
// as well.
TEST_F(CoreConfigTest, ExistingHomeAndFileBecomePrivate) {
  test_support::ScopedUmask open_umask(0);
  write_config_text("{}");
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(CoreConfig::file(home).c_str(), 0644), 0);
  ASSERT_TRUE(config.save());
  EXPECT_EQ(mode_of(home), 0700);
  EXPECT_EQ(mode_of(CoreConfig::file(home)), 0600);
}

TEST_F(CoreConfigTest, FailedSavesLeaveNoTemporaryFile) {
  // The final rename cannot replace a non-empty directory.
  ASSERT_TRUE(computer::files::create_directories(home + "/config.json/inside"));
  // Afterwards only config.json remains, so any temporary written before the failing step is
  // removed.
  auto saved = config.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(entry_names(home), std::set<std::string>{"config.json"});

  // Text that cannot be written as JSON fails before anything is created.
  CoreConfig not_utf8 = config;
  not_utf8.home = dir / "other";
  // The bytes 0xff 0xfe are not valid UTF-8, so serialization fails with InvalidData before the
  // home gets any entry.
  not_utf8.credential = "\xff\xfe";
  auto refused = not_utf8.save_new();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(entry_names(not_utf8.home).empty());
}

// When the home path is a regular file, the save fails and the file keeps its content.
TEST_F(CoreConfigTest, HomeThatIsAFileFailsAndIsLeftAlone) {
  test_support::write_file(home, "a file");
  ASSERT_FALSE(config.save());
  EXPECT_EQ(test_support::read_file(home), "a file");
}

// A reader never sees a partly written config.json, however the writer is
// interrupted: the writer is killed at an arbitrary point of its saves.
TEST_F(CoreConfigTest, ConcurrentReaderSeesOnlyWholeFiles) {
  CoreConfig first = config;
  CoreConfig second = config;
  second.credential = std::string(4096, 'x');  // longer than one small write
  ASSERT_TRUE(first.save_new());
  const std::string first_bytes = first.serialize();
  const std::string second_bytes = second.serialize();

  // Through the pipe the child reports that it has finished eleven saves, so the reads overlap
  // real rewrites rather than the child's start.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    // The child alternates second and first forever and exits with status 2 only if a save fails;
    // otherwise it runs until it is killed.
    for (long i = 0;; ++i) {
      if (!(i % 2 ? first : second).save()) ::_exit(2);
      // The (void)! cast discards the write result without an unused-result warning.
      if (i == 10) (void)!::write(ready[1], "r", 1);
    }
  }
  test_support::ForkedChild writer_guard(writer);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the writer is well under way
  ::close(ready[0]);
  // Each of 300 reads must equal one complete serialization; a torn or truncated file would match
  // neither.
  for (int i = 0; i < 300; ++i) {
    std::string bytes = test_support::read_file(CoreConfig::file(home));
    ASSERT_TRUE(bytes == first_bytes || bytes == second_bytes) << "partial file of " << bytes.size();
  }
  int status = writer_guard.kill_and_reap();
  // A signal status shows the child was still saving when it was killed; a normal exit would mean
  // a save had failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped early";
  auto loaded = CoreConfig::load(home);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(*loaded == first || *loaded == second);
}

// ------------------------------------------- login metadata (application)

class AppConfigTest : public testing::Test {
 protected:
  // Each test starts out holding ownership of the home. The lock files this leaves in the home are
  // later expected to be its only entries.
  void SetUp() override {
    auto acquired = Ownership::acquire(home);
    ASSERT_TRUE(acquired) << acquired.error().message();
    ownership.emplace(std::move(*acquired));
  }

  // Builds a record in the owned home with the given login server; the default id and credential
  // are those of the first metadata test.
  AppConfig record(std::optional<std::string> login_server, std::string id = "c-1",
                   std::string credential = "secret") const {
    return AppConfig({"https://vorn.example/api", std::move(id), std::move(credential), home},
                     std::move(login_server));
  }

  // save_owned returns pending work, which run_async drives to completion before returning its
  // result.
  computer::SysResult<void> save(const AppConfig& config, bool replace) {
    return run_async(config.save_owned(*ownership, replace));
  }

  computer::SysResult<AppConfig> load() { return run_async(AppConfig::load_owned(*ownership)); }

  std::string config_file() const { return home + "/config.json"; }

  test_support::TempDir dir;
  std::string home = dir / "home";
  std::optional<Ownership> ownership;
};

// The expected name is login-server-, then the digest the SHA-256 test gives for c-1, NUL and
// secret, then .json. The login server plays no part in the name.
TEST_F(AppConfigTest, MetadataNameIsTheDigestOfIdNulCredential) {
  EXPECT_EQ(record("https://login.example").metadata_file(),
            home + "/login-server-1761d6106e757e03619db846f7eb3f2b43284ca7ca895f5f4387719d640c5b09.json");
  // The name does not depend on the server.
  EXPECT_EQ(record("https://other.example").metadata_file(), record(std::nullopt).metadata_file());
}

// Because a NUL separates id and credential, ab with c and a with bc hash different bytes and so
// get different names.
TEST_F(AppConfigTest, IdAndCredentialSplitElsewhereGiveAnotherName) {
  std::string ab_c = record("s", "ab", "c").metadata_file();
  std::string a_bc = record("s", "a", "bc").metadata_file();
  EXPECT_EQ(ab_c, home + "/login-server-6c032e631d39a14d85aff7e319546af701e26c97b57ca95fbfe9c6ba855f67bf.json");
  EXPECT_EQ(a_bc, home + "/login-server-40bb547d936bbd31318ee37ac8799e7ecbb22eda2651f65e3214bffb8ce97bb4.json");
}

// The metadata file holds only the login server as a JSON string. Both the owned load and the
// synchronous load return the same record, and the owned load keeps the ownership's home.
TEST_F(AppConfigTest, SaveOwnedWritesMetadataAndConfigThatLoadBack) {
  test_support::ScopedUmask open_umask(0);
  AppConfig config = record("https://login.example");
  ASSERT_TRUE(save(config, false));

  EXPECT_EQ(test_support::read_file(config.metadata_file()), "\"https://login.example\"");
  EXPECT_EQ(mode_of(config.metadata_file()), 0600);
  EXPECT_EQ(mode_of(config_file()), 0600);
  EXPECT_EQ(mode_of(home), 0700);
  EXPECT_TRUE(temporaries(home).empty());

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, config);
  EXPECT_EQ(loaded->execution().home, ownership->home());
  auto loaded_sync = AppConfig::load(home);
  ASSERT_TRUE(loaded_sync) << loaded_sync.error().message();
  EXPECT_EQ(*loaded_sync, config);
}

// stage_metadata alone creates the missing home and its parents, makes the home private and writes
// only the metadata file.
TEST_F(AppConfigTest, StagingIntoAMissingHomeMakesItPrivate) {
  test_support::ScopedUmask open_umask(0);
  std::string fresh = dir / "fresh/home";
  AppConfig config({"https://vorn.example/api", "c-1", "secret", fresh}, "https://a.example");
  ASSERT_TRUE(config.stage_metadata());
  EXPECT_EQ(mode_of(fresh), 0700);
  EXPECT_EQ(mode_of(config.metadata_file()), 0600);
  EXPECT_EQ(entry_names(fresh), std::set<std::string>{config.metadata_file().substr(fresh.size() + 1)});
}

// Quote, backslash and newline are escaped, while the non-ASCII character is written as raw UTF-8
// and reads back unchanged.
TEST_F(AppConfigTest, LoginServerIsStoredAsAnEscapedJsonString) {
  AppConfig config = record("https://login.example/\"q\"\\\u00fc\n");
  ASSERT_TRUE(save(config, false));
  EXPECT_EQ(test_support::read_file(config.metadata_file()), "\"https://login.example/\\\"q\\\"\\\\\u00fc\\n\"");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->login_server(), config.login_server());
}

// Existing metadata that names the same server is accepted without being rewritten: inode and
// bytes stay the same, and config.json is still written.
TEST_F(AppConfigTest, SavingWithTheSameServerLeavesTheMetadataAlone) {
  AppConfig config = record("https://a.example");
  test_support::write_file(config.metadata_file(), "\"https://a.example\"");
  Identity before = identity_of(config.metadata_file());

  ASSERT_TRUE(save(config, false));
  Identity after = identity_of(config.metadata_file());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(metadata_files(home).size(), 1u);
  EXPECT_TRUE(CoreConfig::load(home));
}

// Metadata that names a different server refuses the save before config.json is touched, with or
// without replace, and leaves no temporary file.
TEST_F(AppConfigTest, SavingWithAnotherServerFailsBeforeConfigIsWritten) {
  AppConfig config = record("https://b.example");
  test_support::write_file(config.metadata_file(), "\"https://a.example\"");

  auto saved = save(config, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(saved.error().message(), "login metadata for this identity already belongs to another server");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(test_support::read_file(config.metadata_file()), "\"https://a.example\"");

  // Nor is an existing config.json replaced.
  test_support::write_file(config_file(), "previous");
  EXPECT_FALSE(save(config, true));
  EXPECT_EQ(test_support::read_file(config_file()), "previous");
  EXPECT_TRUE(temporaries(home).empty());
}

// Without a login server no metadata file is created, and load returns no login server instead of
// failing on the missing file.
TEST_F(AppConfigTest, RecordWithoutLoginServerNeverCreatesMetadata) {
  AppConfig config = record(std::nullopt);
  ASSERT_TRUE(config.stage_metadata());
  ASSERT_TRUE(save(config, false));
  EXPECT_TRUE(metadata_files(home).empty());
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->login_server(), std::nullopt);
}

// Different identities get different metadata files, so saving the second leaves the first one's
// metadata in place. config.json holds only the second record, while from_execution still finds
// the first server through its own metadata.
TEST_F(AppConfigTest, TwoIdentitiesKeepTwoMetadataFiles) {
  AppConfig first = record("https://a.example", "c-1", "secret-1");
  AppConfig second = record("https://b.example", "c-2", "secret-2");
  ASSERT_TRUE(save(first, false));
  ASSERT_TRUE(save(second, true));

  EXPECT_NE(first.metadata_file(), second.metadata_file());
  EXPECT_EQ(metadata_files(home).size(), 2u);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, second);
  auto earlier = AppConfig::from_execution(first.execution());
  ASSERT_TRUE(earlier) << earlier.error().message();
  EXPECT_EQ(earlier->login_server(), "https://a.example");
}

// Each case is checked through from_execution, the owned load and stage_metadata; staging also
// refuses and leaves the bad file untouched. An empty reason accepts any non-empty message, and
// two JSON values in a row count as invalid.
TEST_F(AppConfigTest, MetadataThatIsNotAJsonStringIsInvalidData) {
  const std::pair<std::string, std::string> cases[] = {
      {"42", "invalid type: integer `42`, expected a string"},
      {"{\"server\":\"x\"}", "invalid type: map, expected a string"},
      {"\"unterminated", ""},
      {"\"a\"\n\"b\"", ""},
  };
  AppConfig config = record("https://a.example");
  // config.json must exist so that loading reaches the metadata file.
  ASSERT_TRUE(config.execution().save_new());
  for (const auto& [text, reason] : cases) {
    test_support::write_file(config.metadata_file(), text);
    for (auto failed : {AppConfig::from_execution(config.execution()), load()}) {
      ASSERT_FALSE(failed) << text;
      EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidData) << text;
      if (!reason.empty()) {
        EXPECT_EQ(failed.error().message(), reason);
      }
      EXPECT_FALSE(failed.error().message().empty());
    }
    auto staged = config.stage_metadata();
    ASSERT_FALSE(staged) << text;
    EXPECT_EQ(staged.error().kind(), ErrorKind::InvalidData) << text;
    EXPECT_EQ(test_support::read_file(config.metadata_file()), text);
  }
}

// Even for a record with no login server, loading reads the metadata path. A directory there gives
// the operating system's IsADirectory error rather than InvalidData.
TEST_F(AppConfigTest, UnreadableMetadataIsTheSystemsError) {
  AppConfig config = record(std::nullopt);
  ASSERT_TRUE(config.execution().save_new());
  ASSERT_EQ(::mkdir(config.metadata_file().c_str(), 0700), 0);
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(loaded.error().os_code(), EISDIR);
}

// Core config errors reach the owned load unchanged, prefixed message included.
TEST_F(AppConfigTest, LoadOwnedPassesCoreErrorsThrough) {
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  test_support::write_file(config_file(), R"({"vornServerUrl":"u","computerId":"c"})");
  auto invalid = load();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(invalid.error().message(), std::string(kPrefix) + "missing field `credential`");
}

// A record whose home is not the owned one is refused with InvalidInput. Nothing is written there,
// and the owned home still holds only its three lock files.
TEST_F(AppConfigTest, SaveOwnedRefusesAnotherHomeAndWritesNothing) {
  std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  AppConfig config({"https://vorn.example/api", "c-1", "secret", elsewhere}, "https://a.example");

  auto saved = save(config, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(saved.error().message(), "Computer ownership belongs to another configuration directory");
  EXPECT_TRUE(entry_names(elsewhere).empty());
  EXPECT_EQ(entry_names(home), (std::set<std::string>{"desktop.lock", "owner.lock", "runtime.lock"}));
}

// A path that reaches the owned home through a symbolic link is accepted, and the files land in
// the real home.
TEST_F(AppConfigTest, SaveOwnedAcceptsTheOwnedHomeThroughALink) {
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);
  AppConfig config({"https://vorn.example/api", "c-1", "secret", link}, "https://a.example");
  ASSERT_TRUE(save(config, false));
  EXPECT_TRUE(std::filesystem::exists(config_file()));
  EXPECT_EQ(metadata_files(home).size(), 1u);
}

// Without replace, an existing config.json fails with AlreadyExists and is kept; with replace, it
// is overwritten with the record's core part.
TEST_F(AppConfigTest, SaveOwnedWithoutReplaceKeepsAnExistingConfig) {
  test_support::write_file(config_file(), "previous");
  auto saved = save(record(std::nullopt), false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(test_support::read_file(config_file()), "previous");
  ASSERT_TRUE(save(record(std::nullopt), true));
  EXPECT_EQ(*CoreConfig::load(home), record(std::nullopt).execution());
}

// A save may be started from a record that is gone before the save runs
// (it is queued, or spawned from a temporary).
TEST_F(AppConfigTest, PendingSaveKeepsItsOwnCopyOfTheRecord) {
  // The record is destroyed before the pending save runs, and the save must still write the values
  // it was started with.
  auto doomed = std::make_unique<AppConfig>(record("https://a.example"));
  auto pending = doomed->save_owned(*ownership, false);
  doomed.reset();
  ASSERT_TRUE(run_async(std::move(pending)));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, record("https://a.example"));
}

// Ownership can also save and load the core record directly. A record whose home is the temporary
// root rather than the owned home is refused and writes no config.json there.
TEST_F(AppConfigTest, OwnershipSavesAndLoadsTheCoreRecord) {
  CoreConfig core{"https://vorn.example/api", "c-1", "secret", home};
  ASSERT_TRUE(run_async(ownership->save_config(core, false)));
  auto loaded = run_async(ownership->load_config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, core);

  CoreConfig foreign = core;
  foreign.home = dir.path();
  auto refused = run_async(ownership->save_config(foreign, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Computer ownership belongs to another configuration directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

}  // namespace
