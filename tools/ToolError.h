#pragma once
// A failure of the command itself (not of the collection it reads), with the
// exit status it ends the command with.

#include <stdexcept>
#include <string>

// Exit statuses of the tarvic command.
enum ExitStatus : int {
  EXIT_OK = 0,
  EXIT_COLLECTION_FAILED = 1,  // the plugin reported an error, or frames failed to read
  EXIT_USAGE = 2,              // the command line is wrong
  EXIT_ENVIRONMENT = 3,        // the plugin cannot be loaded, or the output cannot be written
};

class ToolError : public std::runtime_error {
 public:
  ToolError(ExitStatus status, const std::string& message) : std::runtime_error(message), exitStatus(status) {}
  ExitStatus exitStatus;
};
