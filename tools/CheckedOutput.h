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

// A file written whole or not at all, touching nothing but itself. The bytes
// go to a temporary file made beside it (under a name no file has yet), which
// commit() renames into its place: a symbolic link there is replaced, not
// written through. A pipe or a device (and what a name under /proc/ leads
// to, such as /dev/stdout) is written in place instead: opened at once,
// failing rather than waiting when no one reads a pipe, and given the bytes
// at commit(). The temporary file is the only one made; it goes when the
// object goes, unless commit() put it in place, and when the command is
// stopped by SIGINT, SIGTERM or SIGHUP (then killed by that signal, as
// without a handler). Every failure throws ToolError
// (EXIT_ENVIRONMENT) naming `path`.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // The temporary file, open for writing; the writer may dup() it, and must
  // have closed its copies before commit().
  int descriptor() const { return temporaryFd_; }
  const std::string& temporary() const { return temporary_; }
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int temporaryFd_ = -1;
  int inPlaceFd_ = -1;  // the pipe or device
  int slot_ = -1;       // where a stop signal's handler finds the temporary file
};

// Writes `text` to the file `path` as an OutputFile.
void writeFile(const std::string& path, const std::string& text);
