// The workspace links of a prebuilt tree, on real folders and links.

#include <gtest/gtest.h>


#include "core/json.hpp"
#include "install/workspace_links.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

// Runs apply_prebuilt_links on a real temporary tree and checks the links it makes, the refusals
// it returns and the lines it logs. Each test builds a bed holding a small bundle and a sibling
// folder outside it, writes a marker naming path and target pairs, then inspects the result and
// the disk. The marker must be in the tree before the call, so apply() writes it first; tests call
// the function directly to keep the marker as it is or leave it absent.
struct LinkBed {
  TempFolder dir;
  // Built from dir, so dir has to stay declared above it.
  fs::path tree = dir.path() / "tree";
  fs::path outside = dir.path() / "outside";
  CapturedLog log{dir.path()};
  LinkBed() {
    write_file(tree / "packages" / "ui" / "index.ts", "export {};\n");
    write_file(tree / "packages" / "shared.json", "{}\n");
    write_file(outside / "pkg" / "index.ts", "evil\n");
  }
  Result<void> apply(const std::string& marker) {
    write_file(tree / kPrebuiltMarkerName, marker);
    return apply_prebuilt_links(tree);
  }
};

// Pastes both strings into the JSON unescaped, so callers pass them already escaped: the C++
// literal "\\\\x" is \\x in the JSON and reaches the code as \x.
std::string links(const std::string& path, const std::string& target) {
  return R"({"links":[{"path":")" + path + R"(","target":")" + target + R"("}]})";
}

TEST(WorkspaceLinks, RefusalTable) {
  struct Case {
    const char* name;
    std::string marker;
    std::string error;
  };
  // Targets count from the link's own folder: for node_modules/x, ../../p climbs one level above
  // the tree, while ../packages/none stays inside and fails only because nothing is there.
  const std::vector<Case> cases = {
      {"no target", R"({"links":[{"path":"a"}]})", "a link in the bundle marker has no path or target"},
      {"not an object", R"({"links":["a"]})", "a link in the bundle marker has no path or target"},
      {"drive letter", links("C:/x", "../p"), "the bundle link C:/x -> ../p isn't relative"},
      {"leading slash", links("/x", "p"), "the bundle link /x -> p isn't relative"},
      {"leading backslash", links("\\\\x", "p"), "the bundle link \\x -> p isn't relative"},
      {"colon inside", links("a:b", "p"), "the bundle link a:b -> p isn't relative"},
      {"empty target", links("a", ""), "the bundle link a ->  isn't relative"},
      {"target climbs out", links("node_modules/x", "../../p"), "the bundle link node_modules/x -> ../../p leaves the bundle"},
      {"the root itself", links(".", "packages/ui"), "the bundle link . -> packages/ui leaves the bundle"},
      {"missing target", links("node_modules/ui", "../packages/none"),
       "the bundle link node_modules/ui points at ../packages/none, which the bundle doesn't have"},
  };
  for (const Case& c : cases) {
    LinkBed bed;
    auto result = bed.apply(c.marker);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
  }
}

TEST(WorkspaceLinks, LinksThroughALinkOutOfTheTreeAreRefused) {
  LinkBed bed;
  // By text alone both links below stay in the tree; only following this link shows that they
  // leave it.
  fs::create_directory_symlink(bed.outside, bed.tree / "escape");
  // The link's parent folder resolves outside the tree.
  auto parent_out = bed.apply(links("escape/node_modules/ui", "../../packages/ui"));
  ASSERT_FALSE(parent_out);
  EXPECT_EQ(parent_out.error().text, "the bundle link escape/node_modules/ui -> ../../packages/ui leaves the bundle");
  // The refusal has to come before the link's parent folders are created, or node_modules would
  // appear outside.
  EXPECT_FALSE(fs::exists(bed.outside / "node_modules"));
  // The target resolves outside the tree.
  auto target_out = bed.apply(links("node_modules/pkg", "../escape/pkg"));
  ASSERT_FALSE(target_out);
  EXPECT_EQ(target_out.error().text, "the bundle link node_modules/pkg -> ../escape/pkg leaves the bundle");
  EXPECT_FALSE(fs::exists(bed.tree / "node_modules" / "pkg"));
}

TEST(WorkspaceLinks, MakesFolderLinksAndFileCopiesOnce) {
  LinkBed bed;
  const std::string marker =
      R"({"links":[{"path":"node_modules/@app/ui","target":"../../packages/ui"},)"
      R"({"path":"node_modules\\shared.json","target":"..\\packages\\shared.json"}]})";
  ASSERT_TRUE(bed.apply(marker));
  const fs::path link = bed.tree / "node_modules" / "@app" / "ui";
  ASSERT_TRUE(fs::is_symlink(link));
  // The link holds an absolute path under the canonical tree, not the marker's relative text.
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(bed.tree) / "packages" / "ui");
  EXPECT_EQ(read_file(link / "index.ts"), "export {};\n");
  // A file target becomes a regular file with the same content, yet it counts towards the 2 in the
  // log line.
  EXPECT_FALSE(fs::is_symlink(bed.tree / "node_modules" / "shared.json"));
  EXPECT_EQ(read_file(bed.tree / "node_modules" / "shared.json"), "{}\n");
  EXPECT_EQ(count_of(bed.log.text(), "install: made 2 workspace link(s) as symbolic links"), 1);

  // Everything in place: skipped, nothing counted, nothing logged.
  const std::string before = bed.log.text();
  ASSERT_TRUE(apply_prebuilt_links(bed.tree));
  EXPECT_EQ(bed.log.text(), before);
}

TEST(WorkspaceLinks, ExistingPlaces) {
  LinkBed bed;
  const fs::path root = fs::canonical(bed.tree);
  // A real folder stays; a link to a path that differs only in case is replaced.
  fs::create_directories(bed.tree / "node_modules" / "real");
  // The root is already canonical, so letter case is the only difference from the wanted target.
  fs::create_directory_symlink(root / "Packages" / "UI", bed.tree / "node_modules" / "ui");
  const std::string marker = R"({"links":[{"path":"node_modules/real","target":"../packages/ui"},)"
                             R"({"path":"node_modules/ui","target":"../packages/ui"}]})";
  ASSERT_TRUE(bed.apply(marker));
  EXPECT_FALSE(fs::is_symlink(bed.tree / "node_modules" / "real"));
  EXPECT_EQ(fs::read_symlink(bed.tree / "node_modules" / "ui"), root / "packages" / "ui");
  // Only the replaced link counts; the real folder that was kept doesn't.
  EXPECT_EQ(count_of(bed.log.text(), "install: made 1 workspace link(s) as symbolic links"), 1);
}

TEST(WorkspaceLinks, NothingToDo) {
  // Empty, malformed or wrongly shaped markers count as having no links: the call succeeds and
  // logs nothing.
  for (const std::string marker : {"", "not json", R"({"links":[]})", R"({"links":{}})", "[]"}) {
    LinkBed bed;
    EXPECT_TRUE(bed.apply(marker)) << marker;
    EXPECT_EQ(bed.log.text(), "") << marker;
  }
  // No marker file at all, which also succeeds.
  LinkBed bed;
  EXPECT_TRUE(apply_prebuilt_links(bed.tree));
}

}  // namespace
}  // namespace orbel
