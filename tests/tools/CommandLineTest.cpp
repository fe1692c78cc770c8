// The command line of tarvic: help, wrong usage and exit statuses, checked by
// running the built command.

#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.h"
#include "tools/RunCommand.h"

namespace {

// One call of the command and how its standard output must begin. The text in firstLine is
// compared as a prefix, so a row may give just the start of the line.
struct HelpCase {
  std::vector<std::string> arguments;
  const char* firstLine;
};

// Help can be asked for by the word, by either option, or by an option after a command. The last
// row gives export one of its three arguments along with --help: the request for help has to win
// over the count of arguments, which would otherwise end the call with status 2.
TEST(CommandLine, EveryCommandHasItsHelp) {
  const HelpCase cases[] = {
      {{"help"}, "Usage: tarvic COMMAND"},
      {{"--help"}, "Usage: tarvic COMMAND"},
      {{"-h"}, "Usage: tarvic COMMAND"},
      {{"help", "info"}, "Usage: tarvic info MASTER"},
      {{"info", "--help"}, "Usage: tarvic info MASTER"},
      {{"verify", "-h"}, "Usage: tarvic verify MASTER"},
      {{"help", "verify"}, "Usage: tarvic verify MASTER"},
      {{"export", "--help"}, "Usage: tarvic export MASTER FRAMES OUT"},
      {{"export", "master.h5", "--help"}, "Usage: tarvic export MASTER FRAMES OUT"},
  };
  for (const HelpCase& c : cases) {
    const CommandResult result = runTarvic(c.arguments);
    EXPECT_EQ(result.status, 0) << c.arguments[0];
    // A search backwards from position 0 can match nowhere but at the start, so 0 means "begins
    // with" and a text further down gives npos.
    EXPECT_EQ(result.out.rfind(c.firstLine, 0), 0u) << result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
  EXPECT_TRUE(contains(runTarvic({"help"}).out, "Exit status")) << "the exit statuses are documented";
}

TEST(CommandLine, TellsItsVersion) {
  const CommandResult result = runTarvic({"--version"});
  EXPECT_EQ(result.status, 0);
  // The whole output is compared, so a new version number has to be changed here as well.
  EXPECT_EQ(result.out, "tarvic 1.3.1\n");
}

// A wrong command line and a telling part of the complaint. The part may sit anywhere in the error
// stream, so a row such as "not '3-1'" leaves the words before it open.
struct UsageCase {
  std::vector<std::string> arguments;
  const char* message;  // part of the line on the standard error stream
};

// Wrong command lines end with status 2 and a line that says what is wrong,
// before any file is looked at (the master files named here do not exist).
TEST(CommandLine, WrongUsageEndsWithStatusTwo) {
  const UsageCase cases[] = {
      {{}, "Usage: tarvic COMMAND"},
      {{"frobnicate", "master.h5"}, "unknown command 'frobnicate'"},
      {{"help", "frobnicate"}, "help takes one of"},
      {{"info"}, "info takes 1 argument, not 0"},
      {{"info", "a.h5", "b.h5"}, "info takes 1 argument, not 2"},
      {{"export", "master.h5", "1"}, "export takes 3 arguments, not 2"},
      {{"info", "master.h5", "--threads", "4"}, "unknown option --threads for info"},
      {{"verify", "master.h5", "--threads", "0"}, "--threads takes a number from 1 to 1024, not '0'"},
      {{"verify", "master.h5", "--threads=many"}, "--threads takes a number from 1 to 1024, not 'many'"},
      {{"verify", "master.h5", "--threads"}, "option --threads needs a value"},
      {{"verify", "master.h5", "--fast"}, "unknown option --fast for verify"},
      {{"verify", "master.h5", "--timeout", "5"}, "--timeout goes with --follow"},
      {{"verify", "master.h5", "--follow", "--timeout", "0"}, "--timeout takes a number of seconds above 0"},
      {{"verify", "master.h5", "--follow", "--timeout=soon"}, "--timeout takes a number of seconds above 0"},
      {{"info", "master.h5", "--follow"}, "unknown option --follow for info"},
      {{"export", "master.h5", "1", "frame.jpg"}, "cannot tell the format of frame.jpg"},
      {{"export", "master.h5", "one", "frame.png"}, "frames are given as one number N or as A-B (A up to B), not 'one'"},
      {{"export", "master.h5", "1x", "frame.png"}, "frames are given as one number N or as A-B (A up to B), not '1x'"},
      {{"export", "master.h5", "3-1", "frame_??????.png"}, "not '3-1'"},
      {{"export", "master.h5", "1-2", "frame.cbf", "--max", "9"}, "--max, --linear, --log and --bin are for pictures (.png)"},
      {{"verify", "master.h5", "--frames", "2-"}, "not '2-'"},
  };
  for (const UsageCase& c : cases) {
    const CommandResult result = runTarvic(c.arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST(CommandLine, APluginThatCannotBeLoadedEndsWithStatusThree) {
  const std::string dir = fixture::scratchDir("not-a-plugin");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir + "/libnothing.so") << "not a library";
  // Three kinds of failure: no file, a file that is no library, and a real program that is no
  // plugin. The last path is wrapped in std::string because the elements of a braced list in a
  // range-for must share one type.
  for (const std::string& plugin : {dir + "/missing.so", dir + "/libnothing.so", std::string("/bin/ls")}) {
    const CommandResult result = runTarvic({"info", "master.h5", "--plugin", plugin});
    EXPECT_EQ(result.status, 3) << plugin;
    // Either message will do, since system loaders differ on whether a program such as /bin/ls can
    // be opened as a library. If it is opened, the lookup of plugin_open is what fails.
    EXPECT_TRUE(contains(result.err, "tarvic: cannot load the plugin") || contains(result.err, "has no plugin_open"))
        << result.err;
  }
}

// What the host is told about a master file that does not exist, the command
// passes on unchanged, followed by its own line in words.
TEST(CommandLine, AMasterFileThatCannotBeOpenedShowsThePluginsLines) {
  const std::string master = fixture::scratchDir("no-master") + "/missing_master.h5";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"info", master}, std::vector<std::string>{"verify", master},
        std::vector<std::string>{"export", master, "1", "frame.png"}}) {
    const CommandResult result = runTarvic(arguments);
    EXPECT_EQ(result.status, 1) << arguments[0];
    // Equality pins the order of the three lines and rules out a fourth, which a search for parts
    // would not.
    EXPECT_EQ(result.err, "TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2\n"
                          "TARVIC ERROR: CANNOT OPEN " + master + "\n"
                          "tarvic: cannot read " + master + ": no such file\n");
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST(CommandLine, AFolderGivenAsTheMasterIsSaidToBeOne) {
  const std::string folder = fixture::scratchDir("folder-master");
  const CommandResult result = runTarvic({"info", folder});
  EXPECT_EQ(result.status, 1);
  // Just the command's own line is checked here; what else stands on the error stream is left
  // open.
  EXPECT_TRUE(contains(result.err, "tarvic: cannot read " + folder + ": is a directory\n")) << result.err;
}

TEST(CommandLine, AFileThatIsNotAnHdf5FileShowsThePluginsLine) {
  const std::string master = fixture::scratchDir("text-master") + "/notes_master.h5";
  std::ofstream(master) << "these are not the files you are looking for\n";
  const CommandResult result = runTarvic({"info", master});
  EXPECT_EQ(result.status, 1);
  // Both lines carry the same reason, one with the plugin's prefix and one with the command's, and
  // nothing else may be printed.
  EXPECT_EQ(result.err, "TARVIC ERROR: CANNOT OPEN " + master + ": not an HDF5 file\n"
                        "tarvic: cannot read " + master + ": not an HDF5 file\n");
  EXPECT_TRUE(result.out.empty()) << result.out;
}

}  // namespace
