/*
 * Writes text to descriptors and files and turns each failed system call into a ToolError that
 * names the target and the reason. writeFile() picks between writing in place and writing a
 * temporary file that is then renamed; both ways go through writeAndClose() and its loop in
 * writeAll(). The temporary file is removed when a ToolError stops the work.
 */
#include "tools/CheckedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/ToolError.h"

std::string reasonOf(int errorNumber) {
  std::string reason = std::strerror(errorNumber);
  // Lowered only when a small letter follows, so a reason that opens with an abbreviation keeps
  // its capitals.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

void writeAll(int fd, const std::string& text, const std::string& what) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO; otherwise the loop could spin without
    // progress.
    if (n <= 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + what + ": " + reasonOf(n < 0 ? errno : EIO));
    written += static_cast<size_t>(n);
  }
}

namespace {

// Writes `text` to the open descriptor `fd` and closes it; throws as writeAll() does.
void writeAndClose(int fd, const std::string& text, const std::string& what) {
  try {
    writeAll(fd, text, what);
  } catch (const ToolError&) {
    ::close(fd);
    throw;
  }
  // close can be the first call to report a delayed write error, so its result counts too.
  if (::close(fd) != 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + what + ": " + reasonOf(errno));
}

}  // namespace

void writeFile(const std::string& path, const std::string& text) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // A device or a pipe is written in place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(errno));
    writeAndClose(fd, text, path);
    return;
  }
  // A file is written beside its place and renamed into it once whole.
  const std::string written = path + ".tarvic-" + std::to_string(::getpid());
  // The process number keeps commands running at once apart, and O_EXCL refuses a name that
  // already exists.
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(errno));
  try {
    writeAndClose(fd, text, path);
    if (::rename(written.c_str(), path.c_str()) != 0) {
      throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(errno));
    }
  } catch (const ToolError&) {
    ::unlink(written.c_str());
    throw;
  }
}
