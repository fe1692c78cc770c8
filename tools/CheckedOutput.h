#pragma once
// Output whose every write is checked: a failed write (a full disk, a closed
// pipe, /dev/full) ends the command with the reason in words instead of
// passing unseen.

#include <string>

// The system's words for an error number, as a message continues them
// ("no space left on device").
std::string reasonOf(int errorNumber);

// Writes all of `text` to the descriptor `fd`; throws ToolError
// (EXIT_ENVIRONMENT) naming `what` ("the standard output") and the reason.
void writeAll(int fd, const std::string& text, const std::string& what);

// Writes `text` to the file `path`, replacing it whole: beside it first,
// then renamed into its place, so that a failed write leaves no partial file
// (a device or a pipe is written in place). Throws as writeAll() does.
void writeFile(const std::string& path, const std::string& text);
