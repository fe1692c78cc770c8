#include "tools/CheckedOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/ToolError.h"

std::string reasonOf(int errorNumber) {
  std::string reason = std::strerror(errorNumber);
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
    if (n <= 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + what + ": " + reasonOf(n < 0 ? errno : EIO));
    written += static_cast<size_t>(n);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(errno));
  try {
    writeAll(fd, text, path);
  } catch (const ToolError&) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(error));
  }
}
