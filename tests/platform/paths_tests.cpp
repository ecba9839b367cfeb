// Machine paths: derived folders follow the home and the search path; JSON overrides for fixture trees.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;

TEST(Paths, DerivedFromHomeAndSearchPath) {
  // The search path splits into three parts, and the empty one between the two colons is kept as
  // "". Its folders come first, then those under the home, then the system ones. The home need not
  // exist.
  auto p = platform::Paths::for_home(fs::path("/home/u"), std::string("/opt/x/bin::rel/bin"));
  EXPECT_EQ(p.application_dirs, (std::vector<fs::path>{"/Applications", "/home/u/Applications"}));
  EXPECT_EQ(p.cli_dirs, (std::vector<fs::path>{"/opt/x/bin", "", "rel/bin", "/home/u/.local/bin",
                                               "/home/u/.volta/bin", "/home/u/.npm-global/bin",
                                               "/home/u/Library/pnpm", "/home/u/.bun/bin", "/opt/homebrew/bin",
                                               "/usr/local/bin", "/usr/bin", "/bin"}));
  EXPECT_EQ(p.lsof, fs::path("/usr/bin/lsof"));
  EXPECT_EQ(p.pgrep, fs::path("/usr/bin/pgrep"));
  EXPECT_EQ(p.kill, fs::path("/bin/kill"));
  // Has no built-in default, unlike the three tools above; it stays empty until an override names
  // one.
  EXPECT_TRUE(p.bundle_reader.empty());

  // No home and no search path: only the fixed folders.
  auto bare = platform::Paths::for_home(std::nullopt, std::nullopt);
  EXPECT_EQ(bare.application_dirs, (std::vector<fs::path>{"/Applications"}));
  // Nothing derived from a home or a search path may slip in, not even as an empty entry.
  EXPECT_EQ(bare.cli_dirs, platform::system_cli_dirs());
}

TEST(Paths, DataDirectoryNamesAndOlderSibling) {
  platform::Paths p;
  p.data_dir = fs::path("/data") / zeptu::build::app_identifier;
  EXPECT_EQ(p.older_data_dir(), fs::path("/data") / zeptu::build::older_app_identifier);
  // A trailing slash makes the path's last component empty, so taking the parent directly would
  // give the folder itself. The sibling must come out the same in either spelling.
  p.data_dir += "/";
  EXPECT_EQ(p.older_data_dir(), fs::path("/data") / zeptu::build::older_app_identifier);
  auto system = platform::Paths::system();
  // Depends on the machine running the test; where no data folder can be determined there is no
  // name to compare.
  if (!system.data_dir.empty()) {
    EXPECT_EQ(system.data_dir.filename(), zeptu::build::app_identifier);
  }
}

TEST(Paths, JsonOverrides) {
  auto p = platform::Paths::from_json(Json{{"home", "/fixture/home"},
                                           {"searchPath", "/fixture/bin"},
                                           {"lsof", "/fixture/tools/lsof"},
                                           {"bundleReader", "/fixture/tools/plist"},
                                           {"dataDir", "/fixture/data"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->home, fs::path("/fixture/home"));
  // Follows from the home that was given, since applicationDirs is not overridden here.
  EXPECT_EQ(p->application_dirs, (std::vector<fs::path>{"/Applications", "/fixture/home/Applications"}));
  EXPECT_EQ(p->cli_dirs.front(), fs::path("/fixture/bin"));
  EXPECT_EQ(p->cli_dirs.at(1), fs::path("/fixture/home/.local/bin"));
  EXPECT_EQ(p->lsof, fs::path("/fixture/tools/lsof"));
  // Not named in the JSON, so it keeps its fixed default beside the overridden lsof.
  EXPECT_EQ(p->pgrep, fs::path("/usr/bin/pgrep"));
  EXPECT_EQ(p->bundle_reader, fs::path("/fixture/tools/plist"));
  EXPECT_EQ(p->data_dir, fs::path("/fixture/data"));
  EXPECT_TRUE(p->proc.empty());  // the lsof named is the one asked

  // The process table: the machine's unless named, "" for none.
  auto machine = platform::Paths::from_json(Json::object());
  ASSERT_TRUE(machine) << machine.error();
  // The expectation is worked out on the machine itself, since only some systems have a process
  // table at this place.
  EXPECT_EQ(machine->proc, fs::exists("/proc/self/fd") ? fs::path("/proc") : fs::path());
  auto named = platform::Paths::from_json(Json{{"lsof", "/fixture/tools/lsof"}, {"proc", "/fixture/proc"}});
  ASSERT_TRUE(named) << named.error();
  // A named table is used even together with a named lsof, which on its own would have left it
  // empty.
  EXPECT_EQ(named->proc, fs::path("/fixture/proc"));

  // An explicit null means that there is no home. Lists that are given replace the derived ones
  // entirely, and an empty list stays empty and does not bring the defaults back.
  auto lists = platform::Paths::from_json(
      Json{{"home", nullptr}, {"searchPath", nullptr}, {"applicationDirs", {"/apps"}}, {"cliDirs", Json::array()}});
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_FALSE(lists->home);
  EXPECT_EQ(lists->application_dirs, (std::vector<fs::path>{"/apps"}));
  EXPECT_TRUE(lists->cli_dirs.empty());

  // Covers a document that is no object, a number for a path, a string for a list, a number within
  // a list and a path with a NUL inside. The length 4 is needed for the last one: without it the
  // string would end at the NUL and be the valid path "/a".
  for (const Json& bad : {Json::array(), Json{{"lsof", 3}}, Json{{"applicationDirs", "/apps"}},
                          Json{{"cliDirs", {1}}}, Json{{"home", std::string("/a\0b", 4)}}}) {
    EXPECT_FALSE(platform::Paths::from_json(bad)) << bad.dump();
  }
}

TEST(Paths, JsonFile) {
  testing_support::TempDir tmp;
  auto file = tmp.write("platform.json", R"({"home": "/h", "kill": "/k"})");
  auto p = platform::Paths::from_json_file(file);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->kill, fs::path("/k"));
  // A file that cannot be parsed and one that does not exist both give an error, not a silent fall
  // back to the defaults.
  EXPECT_FALSE(platform::Paths::from_json_file(tmp.write("broken.json", "{")));
  EXPECT_FALSE(platform::Paths::from_json_file(tmp.path() / "absent.json"));
}

TEST(Paths, ProcessWideValueIsReplaceable) {
  auto first = platform::paths();
  ASSERT_TRUE(first);
  // Replaces what later calls to paths() return, without touching the value already handed out
  // above.
  platform::install_paths(platform::Paths::for_home(fs::path("/installed"), std::nullopt));
  EXPECT_EQ(platform::paths()->home, fs::path("/installed"));
  EXPECT_TRUE(first);  // an earlier answer stays valid
}

}  // namespace
