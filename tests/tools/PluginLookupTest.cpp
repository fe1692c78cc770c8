// Where the command finds the plugin: PREFIX/lib/libtarvic.so beside its own
// PREFIX/bin, found from the file the system runs, and nowhere else; refused
// when another user could have put it there.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fixtures.h"
#include "tools/RunCommand.h"

namespace fs = std::filesystem;

namespace {

// The command copied to DIR/bin/tarvic.
std::string installCommand(const std::string& dir) {
  fs::create_directories(dir + "/bin");
  fs::copy_file(TARVIC_COMMAND_PATH, dir + "/bin/tarvic");
  return dir + "/bin/tarvic";
}

void installPlugin(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(TARVIC_PLUGIN_PATH, path);
}

fixture::Files collection() { return fixture::make("plugin-lookup", {"--frames", "2"}); }

TEST(PluginLookup, TheInstalledLayoutIsFound) {
  const fixture::Files files = collection();
  const std::string dir = fs::canonical(fixture::scratchDir("plugin-installed")).string();
  const std::string command = installCommand(dir + "/prefix");
  installPlugin(dir + "/prefix/lib/libtarvic.so");
  // Reached through a link in another folder, the command still finds the
  // plugin beside the file itself, not beside the link.
  fs::create_directories(dir + "/links/bin");
  fs::create_symlink(command, dir + "/links/bin/tarvic");
  for (const std::string& program : {command, dir + "/links/bin/tarvic"}) {
    SCOPED_TRACE(program);
    const CommandResult result = runTarvicAt(program, {"info", files.master});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(field(result.out, "plugin").rfind(dir + "/prefix/lib/libtarvic.so", 0), 0u) << result.out;
  }
}

// A library planted where an earlier command looked too (beside the command's
// folder, or in the working folder) is never loaded.
TEST(PluginLookup, NoOtherFolderIsTried) {
  const fixture::Files files = collection();
  const std::string dir = fs::canonical(fixture::scratchDir("plugin-planted")).string();
  const std::string command = installCommand(dir + "/dist");
  installPlugin(dir + "/dist/libtarvic.so");
  installPlugin(dir + "/dist/bin/libtarvic.so");
  installPlugin(dir + "/libtarvic.so");
  const CommandResult result = runTarvicAt(command, {"info", files.master});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(contains(result.err, "cannot find the plugin: " + dir + "/dist/lib/libtarvic.so")) << result.err;
  EXPECT_TRUE(contains(result.err, "--plugin PATH")) << result.err;
}

// A plugin whose folder, or the file itself, another user can change, or
// that belongs to another user, is refused.
TEST(PluginLookup, APluginOthersCouldChangeIsRefused) {
  const fixture::Files files = collection();
  const bool root = geteuid() == 0;
  const passwd* nobody = getpwnam("nobody");
  const struct {
    const char* name;
    const char* changed;  // under the prefix
    mode_t mode;          // 0: owned by nobody instead
    const char* reason;
  } cases[] = {
      {"folder-world", "lib", 01777, "others than its owner can write to it"},
      {"folder-group", "lib", 0775, "others than its owner can write to it"},
      {"file-world", "lib/libtarvic.so", 0666, "others than its owner can write to it"},
      {"folder-nobody", "lib", 0, "it belongs to another user"},
      {"file-nobody", "lib/libtarvic.so", 0, "it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0 && (!root || nobody == nullptr)) continue;  // only root gives a file to another user
    const std::string prefix = fs::canonical(fixture::scratchDir(std::string("plugin-") + c.name)).string();
    const std::string command = installCommand(prefix);
    installPlugin(prefix + "/lib/libtarvic.so");
    const std::string changed = prefix + "/" + c.changed;
    if (c.mode != 0) {
      ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(chown(changed.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const CommandResult result = runTarvicAt(command, {"info", files.master});
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(contains(result.err, "refusing to load the plugin " + prefix + "/lib/libtarvic.so")) << result.err;
    EXPECT_TRUE(contains(result.err, changed + ": " + c.reason)) << result.err;
    // Named with --plugin, it is the user's choice.
    EXPECT_EQ(runTarvicAt(command, {"info", files.master, "--plugin", prefix + "/lib/libtarvic.so"}).status, 0);
  }
}

}  // namespace
