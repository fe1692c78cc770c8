#pragma once
// Runs the built tarvic command, as a user would, and collects what it says.

#include <string>
#include <vector>

struct CommandResult {
  int status = -1;  // the exit status, or -1 when the command did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs tarvic with `arguments`, its standard output and error going to files.
CommandResult runTarvic(const std::vector<std::string>& arguments);
// The same with the standard output leading to the file `standardOutput`
// (/dev/full, say); `out` stays empty.
CommandResult runTarvicWritingTo(const std::string& standardOutput, const std::vector<std::string>& arguments);

// Runs a copy of the command at `program` (installed elsewhere, say).
CommandResult runTarvicAt(const std::string& program, const std::vector<std::string>& arguments);

// Runs tarvic on a pseudo-terminal (standard output and error both lead to
// it) and returns everything it wrote there in `out`.
CommandResult runTarvicOnTerminal(const std::vector<std::string>& arguments);

// Whether `text` contains `part`.
bool contains(const std::string& text, const std::string& part);

// The value that follows "  NAME:" and blanks on a line of info's output.
std::string field(const std::string& output, const std::string& name);
