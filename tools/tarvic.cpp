// tarvic: inspect, verify and export detector collections through the tarvic
// plugin, reading them exactly as the host (XDS) does.
//
// Each command is a row (tools/commands/Command.h) defined in its own file in
// tools/commands/; this file lists the rows, parses a command line by its
// command's row, runs it and turns its failures into exit statuses.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/CheckedOutput.h"
#include "tools/commands/Command.h"

// Turns the words of the command line into the run of one command and an exit status. main
// collects the standard output in memory, runAndReport maps exceptions to messages and statuses,
// and run finds the command's row, parses the remaining words by it and calls the row's function.
// The help, the lookup by name and the parser all work from the rows, so a new command needs a
// declaration here and an entry in commands(). The rows are defined in other source files, so
// their contents should be read only once main has started.
extern const Command INFO_COMMAND, VERIFY_COMMAND, EXPORT_COMMAND, XDS_INP_COMMAND, VIEW_COMMAND;

// The order here is the order of the general help and of the names listed in error messages.
const std::vector<const Command*>& commands() {
  static const std::vector<const Command*> rows{&INFO_COMMAND, &VERIFY_COMMAND, &EXPORT_COMMAND, &XDS_INP_COMMAND,
                                                &VIEW_COMMAND};
  return rows;
}

namespace {

const char* const GENERAL_HEAD = R"(Usage: tarvic COMMAND [OPTIONS] ARGUMENTS

Inspect, verify and export the frames of a detector collection (an HDF5 master
file and its data files) through the tarvic plugin, exactly as XDS reads them.

Commands:
)";

const char* const GENERAL_TAIL = R"(  help [COMMAND]           this text, or the help of a command

Options of every command:
  --plugin PATH            read through this libtarvic.so instead of the one
                           installed beside tarvic
  -h, --help               the help of the command

Exit status:
  0  success
  1  the collection or a frame cannot be read (the plugin's TARVIC ERROR lines
     on the standard error stream tell why), or frames failed in verify
  2  the command line is wrong (also a frame number out of range)
  3  the plugin cannot be loaded, or the output file cannot be written
)";

// Where a command's summary starts in the list of commands.
constexpr size_t SUMMARY_COLUMN = 27;

std::string generalHelp() {
  std::string text = GENERAL_HEAD;
  for (const Command* command : commands()) {
    std::string entry = std::string("  ") + command->synopsis;
    // Pads to the summary's column but keeps at least one blank after a long synopsis: "  info
    // MASTER" has 13 characters and grows to 27, while an entry of 30 would grow to 31.
    entry.resize(std::max(SUMMARY_COLUMN, entry.size() + 1), ' ');
    for (const char c : std::string(command->summary)) {
      entry += c;
      if (c == '\n') entry += std::string(SUMMARY_COLUMN, ' ');
    }
    text += entry + "\n";
  }
  return text + GENERAL_TAIL;
}

const Command* findCommand(const std::string& name) {
  for (const Command* command : commands()) {
    if (name == command->name) return command;
  }
  return nullptr;
}

std::string commandNames() {
  std::string names;
  for (const Command* command : commands()) names += (names.empty() ? "" : ", ") + std::string(command->name);
  return names;
}

// A stream leaves out the zeros std::to_string would print: 86400, not 86400.000000. It keeps six
// significant digits, so a limit of a million would read 1e+06.
std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The options every command takes, before its own.
const Option HELP_OPTION{"--help", OptionKind::Flag, "-h"};
const Option PLUGIN_OPTION{"--plugin", OptionKind::Text};

const Option* findOption(const Command& command, const std::string& name) {
  // The common options are searched first, so a row cannot give --help, -h or --plugin a meaning
  // of its own.
  for (const Option* option : {&HELP_OPTION, &PLUGIN_OPTION}) {
    if (name == option->name || (option->alias && name == option->alias)) return option;
  }
  for (const Option& option : command.options) {
    if (name == option.name || (option.alias && name == option.alias)) return &option;
  }
  return nullptr;
}

// The words after the command's name: operands, and options as its row
// declares them (--name VALUE or --name=VALUE; -- ends the options; a
// negative number is an operand).
CommandLine parseCommandLine(const Command& command, const std::vector<std::string>& words) {
  CommandLine line;
  line.command = &command;
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    long number = 0;
    // A lone - is an operand too, and after -- so is every word, a second -- included.
    if (optionsEnded || word.size() < 2 || word[0] != '-' || parseInteger(word, number)) {  // -3 is a frame number
      line.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word;
    std::string value;
    bool hasValue = false;
    const size_t equals = word.find('=');
    // Only long names are split, at the first equals sign: --bind=a=b has the value a=b, while
    // -o=x is looked up whole and refused.
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      hasValue = true;
    }
    const Option* option = findOption(command, name);
    // A flag takes no value, so --json=1 is refused here as well.
    if (option == nullptr || (option->kind == OptionKind::Flag && hasValue)) {
      throw usage("unknown option " + word + " for " + command.name, &command);
    }
    if (option->kind == OptionKind::Flag) {
      line.set(option->name, "", 0);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= words.size()) throw usage("option " + name + " needs a value", &command);
      // The next word is the value whatever it looks like, even with a leading hyphen; advancing i
      // keeps it from being parsed again as an option or operand.
      value = words[++i];
    }
    double given = 0;
    // xds-inp takes an empty output name to mean that -o was not given, so an empty one has to be
    // stopped here.
    if (option->kind == OptionKind::File && value.empty()) {
      throw usage(name + " takes a file name, not an empty one", &command);
    } else if (option->kind == OptionKind::Count) {
      long count = 0;
      if (!parseInteger(value, count) || static_cast<double>(count) < option->low ||
          static_cast<double>(count) > option->high) {
        throw usage(name + " takes a number from " + numberText(option->low) + " to " + numberText(option->high) +
                        ", not '" + value + "'",
                    &command);
      }
      given = static_cast<double>(count);
    } else if (option->kind == OptionKind::Positive) {
      char* end = nullptr;
      given = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it cannot use, so *end catches 60s. An empty value
      // leaves *end at the terminator and needs its own test. Writing !(given > 0) also refuses
      // NaN, which given <= 0 would let through; infinity fails the upper limit.
      if (value.empty() || *end != '\0' || !(given > 0) || given > option->high) {
        throw usage(name + " takes " + option->what + " above 0, up to " + numberText(option->high) + ", not '" +
                        value + "'",
                    &command);
      }
    }
    // Stored under the row's name for the option, so a value given with -o is found as --output.
    line.set(option->name, value, given);
  }
  // Checked once all the words are read, so --timeout may stand before --follow.
  for (const Option& option : command.options) {
    if (option.needs && line.has(option.name) && !line.has(option.needs)) {
      throw usage(std::string(option.name) + " goes with " + option.needs, &command);
    }
  }
  // Asking for help lifts the count of operands, so tarvic info --help works without a MASTER; a
  // bad option before or after it is still refused.
  if (!line.has("--help") && line.operands.size() != command.operands) {
    throw usage(std::string(command.name) + " takes " + std::to_string(command.operands) +
                    (command.operands == 1 ? " argument" : " arguments") + ", not " +
                    std::to_string(line.operands.size()),
                &command);
  }
  return line;
}

// A command's help, with what --channel does for those that take it.
void printHelp(const Command& command) {
  std::cout << command.help;
  for (const Option& option : command.options) {
    if (std::string(option.name) == CHANNEL_OPTION.name) std::cout << CHANNEL_HELP;
  }
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << generalHelp();
    return EXIT_USAGE;
  }
  const std::string& first = words[0];
  if (first == "help" || first == "-h" || first == "--help") {
    if (words.size() == 1) {
      std::cout << generalHelp();
      return EXIT_OK;
    }
    const Command* command = findCommand(words[1]);
    if (command == nullptr || words.size() > 2) throw usage("help takes one of: " + commandNames(), nullptr);
    printHelp(*command);
    return EXIT_OK;
  }
  if (first == "--version") {
    std::cout << "tarvic " << TARVIC_VERSION << "\n";
    return EXIT_OK;
  }
  const Command* command = findCommand(first);
  if (command == nullptr) throw usage("unknown command '" + first + "'", nullptr);
  const CommandLine line = parseCommandLine(*command, std::vector<std::string>(words.begin() + 1, words.end()));
  if (line.has("--help")) {
    printHelp(*command);
    return EXIT_OK;
  }
  return command->run(line);
}

// Handlers are tried in order, so std::exception stays last: it takes what the two specific ones
// did not and gives it the environment's status.
int runAndReport(const std::vector<std::string>& words) {
  try {
    return run(words);
  } catch (const ToolError& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    return error.exitStatus;
  } catch (const CollectionFailed& failure) {
    std::cerr << "tarvic: " << collectionFailureText(failure) << "\n";
    return EXIT_COLLECTION_FAILED;
  } catch (const std::exception& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    return EXIT_ENVIRONMENT;
  }
}

}  // namespace

// The command's results are gathered and written to the standard output at
// the end, where a failed write is seen and reported.
int main(int argc, char** argv) {
  std::ostringstream results;
  // From here on what the commands write to std::cout fills memory. The old buffer must be put
  // back before results is destroyed, since std::cout is flushed once more when the program ends.
  // Messages on std::cerr are not held back, so they come out before the results.
  std::streambuf* const standardOutput = std::cout.rdbuf(results.rdbuf());
  const int status = runAndReport(std::vector<std::string>(argv + 1, argv + argc));
  std::cout.rdbuf(standardOutput);
  try {
    writeAll(STDOUT_FILENO, results.str(), "the standard output");
  } catch (const ToolError& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    // A command's own failure outranks a failed write: status 1 stays 1, and only a success is
    // replaced by the write's status.
    return status == EXIT_OK ? error.exitStatus : status;
  }
  return status;
}
