#pragma once
// A command of tarvic as one row: its name, the operands it takes, its help,
// the options it accepts and the function that runs it. Each command's row
// and code live in a file of their own in this folder; tools/tarvic.cpp lists
// the rows, parses a command line by its row and runs it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/Plugin.h"
#include "tools/ToolError.h"

struct Command;

// What an option's value is, and so how it is checked.
enum class OptionKind {
  Flag,      // no value
  Text,      // any text
  File,      // a file name: any text but an empty one
  Count,     // a whole number from `low` to `high`
  Positive,  // a number above 0, up to `high`; `what` names it
};

struct Option {
  const char* name;
  OptionKind kind = OptionKind::Flag;
  const char* alias = nullptr;  // another name of it (-o for --output)
  double low = 0;
  double high = 0;
  const char* what = "";
  const char* needs = nullptr;  // an option it goes with only
};

// A command line parsed by its command's row: the operands, and the options
// given (the last value of each), checked as their rows say.
class CommandLine {
 public:
  const Command* command = nullptr;
  std::vector<std::string> operands;

  bool has(const std::string& option) const { return values_.count(option) > 0; }
  // The option's value as given, or `fallback` without it.
  std::string text(const std::string& option, const std::string& fallback = "") const;
  // The option's number (Count, Positive), or `fallback` without it.
  double number(const std::string& option, double fallback) const;
  // --threads, or as many as there are processors.
  unsigned threads() const;

  void set(const std::string& option, const std::string& text, double number) {
    values_[option] = Value{text, number};
  }

 private:
  struct Value {
    std::string text;
    double number = 0;
  };
  std::map<std::string, Value> values_;
};

struct Command {
  const char* name;
  size_t operands;
  // The command and its operands as the general help lists them, and the
  // lines that say what it does there.
  const char* synopsis;
  const char* summary;
  const char* help;
  std::vector<Option> options;  // besides --plugin and -h/--help, which every command takes
  int (*run)(const CommandLine& line);
};

// The rows, in the order the help lists them (tools/tarvic.cpp).
const std::vector<const Command*>& commands();

// A wrong command line: the message, and where to read how it goes.
ToolError usage(const std::string& message, const Command* command);

// A decimal integer, nothing else.
bool parseInteger(const std::string& text, long& value);

// The plugin given with --plugin, else the one installed beside the command.
std::string pluginPath(const CommandLine& line);
// --channel N, of the commands that read frames of one channel, and what
// their help says of it after their own text.
extern const Option CHANNEL_OPTION;
extern const char* const CHANNEL_HELP;
// Hands --channel, where given, to the plugin as XDS users do: as
// TARVIC_CHANNEL, which the plugin reads when it opens a collection.
void chooseChannel(const CommandLine& line);

// A collection the plugin cannot open or read the header of, with the error
// code it set.
struct CollectionFailed {
  std::string master;
  int errorFlag;
};

// What the plugin's error codes mean.
std::string errorCodeText(int errorFlag);

// The command's words for a collection the plugin cannot read: what is wrong
// with the file, else what the plugin's error code means.
std::string collectionFailureText(const CollectionFailed& failure);

// The plugin's lines, on the standard error stream as the host would see them.
void writeLines(const std::vector<std::string>& lines);

// A data file of a collection (frames at /entry/data/data, no instrument)
// given in place of its master is refused, naming the master beside it.
void refuseDataFile(const std::string& path);

// A header the frames cannot be read with, though the plugin reported success.
void checkHeader(const Header& header, const std::string& master);

// Opens the collection through the plugin. The plugin's lines go to the
// standard error stream as the host would see them. A failure throws
// CollectionFailed, except that a failing plugin_get_header returns null with
// its report in `headerFailure` when that is given.
std::unique_ptr<PluginCollection> openCollection(const Plugin& plugin, const std::string& master,
                                                 PluginReport* headerFailure = nullptr);

struct FrameRange {
  int first = 0;
  int last = 0;
};

// "A-B" (A up to B) or "N" (one frame); throws ToolError (EXIT_USAGE) for
// anything else.
FrameRange parseFrameRange(const std::string& text, const Command* command);

// Throws ToolError (EXIT_USAGE) for a range outside the header's frames 1 to `frames`.
void checkFrameRange(const FrameRange& range, const std::string& text, int frames);
