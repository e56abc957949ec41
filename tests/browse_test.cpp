// Listing and search through the files-list and files-search outcomes, on
// real directories.
#include "management/browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "management/browse_page.h"
#include "management/browse_text.h"
#include "management/failure.h"
#include "support/test_support.h"
#include "support/unprivileged.h"

namespace computer::management::browse {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

void touch(const std::string& path, const std::string& contents = "") {
  fs::create_directories(fs::path(path).parent_path());
  test_support::write_file(path, contents);
}

std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> names;
  for (const json& entry : entries) names.push_back(entry["name"].get<std::string>());
  return names;
}

std::vector<std::string> paths_of(const json& entries) {
  std::vector<std::string> paths;
  for (const json& entry : entries) paths.push_back(entry["path"].get<std::string>());
  return paths;
}

json list_ok(const std::string& directory, json params) {
  json outcome = files_list(directory, params, nullptr);
  EXPECT_EQ(outcome["status"], "completed") << outcome.dump();
  return outcome["result"];
}

// A search with a git environment of its own, so the machine's configuration stays out.
struct Searcher {
  TempDir home;
  json run(const std::string& directory, json params, std::function<bool()> superseded = nullptr,
           IdentityOf identity_of = nullptr) {
    return files_search(directory, params, superseded, identity_of, ignore::GitEnvironment{home.path(), ""});
  }
  json ok(const std::string& directory, json params) {
    json outcome = run(directory, std::move(params));
    EXPECT_EQ(outcome["status"], "completed") << outcome.dump();
    return outcome["result"];
  }
};

json failed(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}, {"retryable", false}}}, {"status", "error"}};
}

TEST(Browse, ListingOrderKindsHiddenAndReverse) {
  TempDir dir;
  for (const char* name : {"file9", "file10", "File2", "b", ".hidden"}) touch(dir / name, "12345");
  fs::create_directory(dir / "Adir");
  fs::create_symlink("missing-target", dir / "broken");

  json all = list_ok(dir.path(), json::object());
  EXPECT_EQ(names_of(all["entries"]),
            (std::vector<std::string>{".hidden", "Adir", "b", "broken", "file10", "File2", "file9"}));
  EXPECT_EQ(all["directory"], dir.path());
  EXPECT_EQ(all["parent"], fs::path(dir.path()).parent_path().string());
  EXPECT_EQ(all["truncated"], false);
  EXPECT_FALSE(all.contains("nextCursor"));
  for (const json& entry : all["entries"]) {
    std::string name = entry["name"];
    EXPECT_EQ(entry["path"], dir / name);
    if (name == "broken") {
      EXPECT_EQ(entry, (json{{"name", "broken"}, {"path", dir / "broken"}, {"type", "symlink"}}));
    } else if (name == "Adir") {
      EXPECT_EQ(entry["type"], "directory");
      EXPECT_FALSE(entry.contains("size"));
    } else {
      EXPECT_EQ(entry["type"], "file");
      EXPECT_EQ(entry["size"], 5);
    }
  }

  json reversed = list_ok(dir.path(), {{"sort", "name_desc"}});
  std::vector<std::string> expected = names_of(all["entries"]);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(names_of(reversed["entries"]), expected);

  EXPECT_EQ(names_of(list_ok(dir.path(), {{"include_hidden", false}})["entries"]),
            (std::vector<std::string>{"Adir", "b", "broken", "file10", "File2", "file9"}));
  EXPECT_EQ(names_of(list_ok(dir.path(), {{"kind", "directory"}})["entries"]), std::vector<std::string>{"Adir"});
  EXPECT_EQ(names_of(list_ok(dir.path(), {{"kind", "file"}, {"include_hidden", false}})["entries"]),
            (std::vector<std::string>{"b", "file10", "File2", "file9"}));
}

TEST(Browse, NamesThatAreNotUtf8AreShownWithReplacements) {
  TempDir dir;
  touch(dir / "ok\xff.bin", "abc");
  json entries = list_ok(dir.path(), json::object())["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "ok\xEF\xBF\xBD.bin");
  EXPECT_EQ(entries[0]["path"], dir / "ok\xEF\xBF\xBD.bin");
  EXPECT_EQ(entries[0]["size"], 3);
  Searcher searcher;
  json found = searcher.ok(dir.path(), {{"query", "OK"}});
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0]["name"], "ok\xEF\xBF\xBD.bin");
}

TEST(Browse, ListingPathParentAndFailures) {
  TempDir dir;
  touch(dir / "sub/inner");
  // Without a path the working directory itself is listed; a relative path is resolved against it.
  EXPECT_EQ(list_ok(dir.path(), json(nullptr))["directory"], dir.path());
  json sub = list_ok(dir.path(), {{"path", "sub/../sub"}});
  EXPECT_EQ(sub["directory"], dir / "sub");
  EXPECT_EQ(sub["parent"], dir.path());
  EXPECT_EQ(list_ok("/", json::object())["parent"], nullptr);

  EXPECT_EQ(files_list(dir.path(), {{"path", "missing"}}, nullptr),
            failed("ENOENT", "No such file or directory (os error 2)"));
  EXPECT_EQ(files_list(dir.path(), {{"path", "sub/inner"}}, nullptr),
            failed("management_failed", "Not a directory (os error 20)"));

  struct Bad {
    json params;
    std::string message;
  };
  const Bad bad[] = {
      {{{"limit", 0}}, "limit must be between 1 and 1000"},
      {{{"limit", 1001}}, "limit must be between 1 and 1000"},
      {{{"sort", "size"}}, "invalid sort"},
      {{{"kind", "symlink"}}, "invalid kind"},
      {{{"limit", "10"}}, "invalid browse options: invalid type: string \"10\", expected usize"},
      {{{"limit", -1}}, "invalid browse options: invalid value: integer `-1`, expected usize"},
      {{{"include_hidden", "yes"}}, "invalid browse options: invalid type: string \"yes\", expected a boolean"},
      {{{"cursor", 3}}, "invalid browse options: invalid type: integer `3`, expected a string"},
      {json::array(), "invalid browse options: invalid type: sequence, expected struct BrowseOptions"},
      {{{"cursor", "not a cursor"}}, "invalid cursor"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(files_list(dir.path(), b.params, nullptr), failed("management_failed", b.message)) << b.params;
  }
  // Unknown keys and nulls are ignored.
  EXPECT_EQ(list_ok(dir.path(), {{"limit", nullptr}, {"whatever", 1}})["entries"].size(), 1u);
}

TEST(Browse, CursorsWalkTheWholeListingAndStayInTheirScope) {
  TempDir dir;
  for (int i = 0; i < 11; ++i) touch(dir / ("f" + std::to_string(i)));
  fs::create_directory(dir / "d");
  std::vector<std::string> whole = names_of(list_ok(dir.path(), json::object())["entries"]);
  ASSERT_EQ(whole.size(), 12u);

  std::vector<std::string> paged;
  json params = {{"limit", 5}};
  std::string first_cursor;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 4);
    json page = list_ok(dir.path(), params);
    for (const std::string& name : names_of(page["entries"])) paged.push_back(name);
    if (!page["truncated"].get<bool>()) {
      EXPECT_FALSE(page.contains("nextCursor"));
      break;
    }
    params["cursor"] = page["nextCursor"];
    if (first_cursor.empty()) first_cursor = page["nextCursor"];
  }
  EXPECT_EQ(paged, whole);

  // The same cursor in another scope, or altered, is refused.
  Searcher searcher;
  const json invalid = failed("management_failed", "invalid cursor");
  EXPECT_EQ(files_list(dir.path(), {{"limit", 5}, {"cursor", first_cursor}, {"kind", "file"}}, nullptr), invalid);
  EXPECT_EQ(files_list(dir.path(), {{"limit", 5}, {"cursor", first_cursor}, {"sort", "name_desc"}}, nullptr),
            invalid);
  EXPECT_EQ(files_list(dir.path(), {{"limit", 5}, {"cursor", first_cursor}, {"include_hidden", false}}, nullptr),
            invalid);
  EXPECT_EQ(files_list(dir / "d", {{"limit", 5}, {"cursor", first_cursor}}, nullptr), invalid);
  EXPECT_EQ(searcher.run(dir.path(), {{"query", "f"}, {"cursor", first_cursor}, {"include_hidden", true}}),
            invalid);

  std::string scope = scope_text(dir.path(), false, "name_asc", "", "", true);
  std::string altered = first_cursor;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string tampered[] = {
      altered,
      first_cursor + "=",
      first_cursor + "!",
      first_cursor.substr(0, first_cursor.size() - 1),
      base64url_encode("[\"" + scope + "\",5]"),  // the scope not as JSON text
      base64url_encode(json::array({scope, 0}).dump()),
      base64url_encode(json::array({scope, -5}).dump()),
      base64url_encode(json::array({scope, 5.0}).dump()),
      base64url_encode(json::array({scope, "5"}).dump()),
      base64url_encode(json::array({scope, 5, 1}).dump()),
      base64url_encode(json::object({{"scope", scope}}).dump()),
      "",
  };
  for (const std::string& cursor : tampered) {
    EXPECT_EQ(files_list(dir.path(), {{"limit", 5}, {"cursor", cursor}}, nullptr), invalid) << cursor;
  }
  // The cursor is exactly the encoding of [scope, offset].
  EXPECT_EQ(first_cursor, base64url_encode(json::array({scope, 5}).dump()));
  EXPECT_EQ(names_of(list_ok(dir.path(), {{"limit", 5}, {"cursor", encode_cursor(scope, 10)}})["entries"]),
            (std::vector<std::string>(whole.begin() + 10, whole.end())));
}

TEST(Browse, Base64UrlRoundTripsAndRefusesOtherAlphabets) {
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xff\xfe\xfd\x00\x01", 5)}) {
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("Zm9v="));
  EXPECT_FALSE(base64url_decode("Zm9vY"));
  EXPECT_FALSE(base64url_decode("Zh"));  // bits left over that no encoder writes
}

TEST(Browse, NaturalCompareAndScore) {
  struct Order {
    std::string a, b;
    int expected;
  };
  const Order orders[] = {
      {"file9", "file10", -1}, {"file10", "file9", 1}, {"File9", "file9", 0},   {"a", "ab", -1},
      {"x007", "x7", 1},       {"x7", "x007", -1},     {"x007", "x007", 0},     {"a2b3", "a2b10", -1},
      {"a", "B", -1},          {"é", "f", 1},          {"É9", "é10", -1},       {"", "", 0},
      {"9", "a", -1},          {"file9a", "file10", -1},
  };
  for (const Order& o : orders) EXPECT_EQ(natural_compare(o.a, o.b), o.expected) << o.a << " vs " << o.b;

  EXPECT_DOUBLE_EQ(path_match_score("src", "src"), 1.0 + 3.0 / 3.0);
  EXPECT_DOUBLE_EQ(path_match_score("a/SRC", "src"), 1.0 + 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(path_match_score("a\\src", "src"), 1.0 + 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(path_match_score("src/srcsrc.c", "src"), 3 * 3.0 / 12.0);
  EXPECT_DOUBLE_EQ(path_match_score("aaaa", "aa"), 2 * 2.0 / 4.0);
  EXPECT_DOUBLE_EQ(path_match_score("x", "x"), 2.0);
  EXPECT_DOUBLE_EQ(path_match_score("é/ü", "ü"), 1.0 + 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(path_match_score("abc", ""), 0.0);

  EXPECT_EQ(relative_path("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relative_path("/a/b/", "/a/b/c"), "c");
  EXPECT_EQ(relative_path("/", "/x/y"), "x/y");
  EXPECT_EQ(relative_path("/a/b", "/a/bc"), "/a/bc");
  EXPECT_EQ(relative_path("/a/b", "/z"), "/z");
}

TEST(Browse, SearchRanksWholeNamesFirstThenNaturalOrder) {
  TempDir dir;
  touch(dir / "deep/inside/file");
  touch(dir / "file9a");
  touch(dir / "file10");
  touch(dir / "profile.txt");
  touch(dir / "other.txt");
  Searcher searcher;
  json result = searcher.ok(dir.path(), {{"query", "FILE"}});
  EXPECT_EQ(paths_of(result["matches"]),
            (std::vector<std::string>{dir / "deep/inside/file", dir / "file9a", dir / "file10", dir / "profile.txt"}));
  EXPECT_EQ(result["directory"], dir.path());
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["matches"][0], (json{{"name", "file"}, {"path", dir / "deep/inside/file"}, {"type", "file"},
                                         {"size", 0}}));
}

TEST(Browse, SearchFindsADirectoryOnceAndHonoursKindHiddenAndPrunedNames) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) touch(dir / ("src/sub/f" + std::to_string(i)));
  touch(dir / "node_modules/src-in-deps");
  touch(dir / "build/src-built");
  touch(dir / ".hidden/src-hidden");
  touch(dir / ".src-dot");
  touch(dir / "lib/source.c");
  touch(dir / "outside/src-target");
  fs::create_symlink(dir / "outside", dir / "src-link");
  Searcher searcher;

  json result = searcher.ok(dir.path(), {{"query", "src"}});
  EXPECT_EQ(paths_of(result["matches"]),
            (std::vector<std::string>{dir / "src", dir / "src-link", dir / "outside/src-target"}));
  EXPECT_EQ(result["matches"][1]["type"], "symlink");

  json directories = searcher.ok(dir.path(), {{"query", "src"}, {"kind", "directory"}});
  EXPECT_EQ(paths_of(directories["matches"]), std::vector<std::string>{dir / "src"});

  json hidden = searcher.ok(dir.path(), {{"query", "src"}, {"include_hidden", true}, {"kind", "file"}});
  std::vector<std::string> hidden_paths = paths_of(hidden["matches"]);
  EXPECT_EQ(std::set<std::string>(hidden_paths.begin(), hidden_paths.end()),
            (std::set<std::string>{dir / ".src-dot", dir / ".hidden/src-hidden", dir / "outside/src-target"}));
}

TEST(Browse, SearchPrunesBulkyNamesAsFilesAndDirectories) {
  TempDir dir;
  const char* pruned[] = {".git", ".next", "build", ".turbo", ".gradle", "dist", "logs", "log", "out",
                          "coverage", "node_modules", "Pods", "target", "vendor", "venv", ".venv", "__pycache__",
                          "playwright-report", "test-results", ".playwright-profile", ".browser-screenshot",
                          ".agent-browser-profile"};
  for (const char* name : pruned) touch(dir / (std::string(name) + "/hit-inside"));
  touch(dir / "keep/dist", "a file named like a pruned directory");
  touch(dir / "keep/distance");
  touch(dir / "keep/Build/hit-case");  // matched case-sensitively: Build is walked
  Searcher searcher;
  json hits = searcher.ok(dir.path(), {{"query", "hit"}, {"include_hidden", true}});
  EXPECT_EQ(paths_of(hits["matches"]), std::vector<std::string>{dir / "keep/Build/hit-case"});
  json dist = searcher.ok(dir.path(), {{"query", "dist"}});
  EXPECT_EQ(paths_of(dist["matches"]), std::vector<std::string>{dir / "keep/distance"});
}

TEST(Browse, SearchHonoursIgnoreFilesAndStopsAfterLimitPlusOne) {
  TempDir dir;
  touch(dir / ".gitignore", "*.gen\nignored/\n");
  for (int i = 0; i < 10; ++i) touch(dir / ("m" + std::to_string(i) + ".txt"));
  touch(dir / "m.gen");
  touch(dir / "ignored/m-inside.txt");
  Searcher searcher;

  json all = searcher.ok(dir.path(), {{"query", "m"}});
  EXPECT_EQ(all["matches"].size(), 10u);
  for (const json& match : all["matches"]) EXPECT_TRUE(match["name"].get<std::string>().ends_with(".txt"));

  // limit 3: four are collected, three returned, and the cursor leads to the fourth only.
  json first = searcher.ok(dir.path(), {{"query", "m"}, {"limit", 3}});
  EXPECT_EQ(first["matches"].size(), 3u);
  EXPECT_EQ(first["truncated"], true);
  json second = searcher.ok(dir.path(), {{"query", "m"}, {"limit", 3}, {"cursor", first["nextCursor"]}});
  EXPECT_EQ(second["matches"].size(), 1u);
  EXPECT_EQ(second["truncated"], false);

  EXPECT_EQ(searcher.run(dir.path(), {{"query", ""}}), failed("management_failed", "search query is required"));
  EXPECT_EQ(searcher.run(dir.path(), json::object()), failed("management_failed", "search query is required"));
  EXPECT_EQ(searcher.run(dir.path(), {{"query", "m"}, {"sort", "x"}}), failed("management_failed", "invalid sort"));
  EXPECT_EQ(searcher.run(dir / "missing", {{"query", "m"}}),
            failed("ENOENT", "No such file or directory (os error 2)"));
}

TEST(Browse, OverlappingSearchesTheOlderIsSuperseded) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) touch(dir / ("a/x" + std::to_string(i)));
  Searcher searcher;
  std::uint64_t generation = 1;  // the older search holds ticket 1
  json newer;
  auto older_check = [&] {
    // Halfway through the older walk a newer search is admitted and runs.
    if (generation == 1) {
      generation = 2;
      newer = searcher.run(dir.path(), {{"query", "x"}}, [&] { return generation != 2; });
    }
    return generation != 1;
  };
  json older = searcher.run(dir.path(), {{"query", "x"}}, older_check);
  EXPECT_EQ(older, failed("search_superseded", "a newer search replaced this request"));
  EXPECT_EQ(newer["status"], "completed");
  EXPECT_EQ(newer["result"]["matches"].size(), 20u);
}

TEST(Browse, IdentitiesAreAddedOnlyWhenAsked) {
  TempDir dir;
  touch(dir / "one");
  IdentityOf fake = [](const std::string& path) -> std::optional<json> {
    if (path.ends_with("one")) return json("id:" + path);
    return std::nullopt;
  };
  json with = files_list(dir.path(), {{"include_identity", true}}, fake);
  EXPECT_EQ(with["result"]["entries"][0]["identity"], "id:" + (dir / "one"));
  json without = files_list(dir.path(), {{"include_identity", false}}, fake);
  EXPECT_FALSE(without["result"]["entries"][0].contains("identity"));
  Searcher searcher;
  json searched = searcher.run(dir.path(), {{"query", "on"}, {"include_identity", true}}, nullptr, fake);
  EXPECT_EQ(searched["result"]["matches"][0]["identity"], "id:" + (dir / "one"));
}

TEST(Browse, UnreadableDirectoriesArePassedOverBySearchAndFailAListing) {
  TempDir dir;
  touch(dir / "open/match-a");
  touch(dir / "locked/match-b");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "locked", fs::perms::none);
  const ignore::GitEnvironment git{"/nonexistent-home", ""};
  EXPECT_TRUE(test_support::holds_without_root([&] {
    json found = files_search(dir.path(), {{"query", "match"}}, nullptr, nullptr, git);
    json listed = files_list(dir / "locked", json::object(), nullptr);
    return found["status"] == "completed" &&
           paths_of(found["result"]["matches"]) == std::vector<std::string>{dir / "open/match-a"} &&
           listed == failed("management_failed", "Permission denied (os error 13)");
  }));
}

TEST(Browse, DeepTreesAreWalkedToABoundedDepth) {
  TempDir dir;
  std::string path = dir.path();
  for (int depth = 1; depth <= 300; ++depth) {
    path += "/d";
    if (depth == 100) touch(path + "/needle-100");
    if (depth == 300) touch(path + "/needle-300");
  }
  Searcher searcher;
  json found = searcher.ok(dir.path(), {{"query", "needle"}});
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0]["name"], "needle-100");
}

TEST(Browse, FailureMapsSystemErrorsToCodes) {
  struct Mapping {
    int os_code;
    std::string code;
  };
  const Mapping mappings[] = {{ENOENT, "ENOENT"},   {EACCES, "EACCES"}, {EPERM, "EACCES"},
                              {EEXIST, "EEXIST"},   {ENOTDIR, "ENOTDIR"}, {EIO, "management_failed"},
                              {EISDIR, "management_failed"}};
  for (const Mapping& m : mappings) {
    SysError error = SysError::from_errno(m.os_code);
    EXPECT_EQ(failure(error), failed(m.code, error.message()));
  }
  EXPECT_EQ(failure(SysError::custom(ErrorKind::InvalidInput, "bad")), failed("management_failed", "bad"));
}

}  // namespace
}  // namespace computer::management::browse
