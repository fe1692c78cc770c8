#include "tools/CheckedOutput.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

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

ToolError cannotWrite(const std::string& path, int errorNumber) {
  return ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": " + reasonOf(errorNumber));
}

// Temporary files of this process are told apart by a counter.
std::atomic<unsigned> temporaryFiles{0};

// The temporary files made and not yet renamed or removed, each name in a
// buffer made beforehand, so that a stop signal's handler can remove them
// without allocating or taking a lock. A slot is BUSY while its thread
// creates, renames or removes the file, with the stop signals blocked there,
// so the handler (on another thread) waits for it and never sees half a name;
// the handler leaves every slot STOPPED, and no file is made after it.
enum SlotState : int { FREE, BUSY, HELD, STOPPED };
struct Slot {
  std::atomic<int> state{FREE};
  char path[PATH_MAX];
};
// One for each file written at once; past that a writer waits for one.
constexpr int SLOTS = 256;
Slot slots[SLOTS];
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : STOP_SIGNALS) sigaddset(&set, number);
  return set;
}

class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// The command is being stopped: the handler has removed this thread's file
// and ends the process.
[[noreturn]] void waitForTheEnd() {
  while (true) pause();
}

// Removes the temporary files, then dies of `number` as if no handler had
// been there, so the exit status tells the signal.
void removeTemporariesAndStop(int number) {
  for (Slot& slot : slots) {
    int state = slot.state.load();
    while (state == BUSY || !slot.state.compare_exchange_weak(state, STOPPED)) {
      if (state == BUSY) state = slot.state.load();
    }
    if (state == HELD) ::unlink(slot.path);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  raise(number);  // delivered as the handler returns
}

// The handler for each stop signal left at its default action: one the user
// ignores (nohup) stays ignored.
void removeTemporariesOnStop() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndStop;
    action.sa_mask = stopSignals();
    for (int number : STOP_SIGNALS) {
      struct sigaction previous {};
      if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        sigaction(number, &action, nullptr);
      }
    }
  });
}

// A free slot, made BUSY.
int claimSlot() {
  while (true) {
    for (int n = 0; n < SLOTS; ++n) {
      int state = FREE;
      if (slots[n].state.compare_exchange_strong(state, BUSY)) return n;
      if (state == STOPPED) waitForTheEnd();
    }
    sched_yield();
  }
}

// A new file named `stem` with a suffix of its own, open for reading and
// writing; `mode` before the umask. It holds `slot` until release().
int createTemporary(const std::string& stem, mode_t mode, std::string& name, int& slot) {
  removeTemporariesOnStop();
  StopSignalsBlocked blocked;
  slot = claimSlot();
  while (true) {
    name = stem + ".tarvic-" + std::to_string(getpid()) + "-" + std::to_string(temporaryFiles.fetch_add(1));
    if (name.size() >= PATH_MAX) {
      slots[slot].state.store(FREE);
      slot = -1;
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(slots[slot].path, name.c_str(), name.size() + 1);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      slots[slot].state.store(fd >= 0 ? HELD : FREE);
      if (fd < 0) slot = -1;
      return fd;
    }
  }
}

// Renames or removes the temporary file of `slot` by `finish`, and frees the
// slot; errno is `finish`'s.
template <typename Finish>
int release(int slot, Finish finish) {
  StopSignalsBlocked blocked;
  int state = HELD;
  if (!slots[slot].state.compare_exchange_strong(state, BUSY)) waitForTheEnd();
  const int result = finish();
  const int error = errno;
  slots[slot].state.store(FREE);
  errno = error;
  return result;
}

bool underProc(const std::string& path) { return path.rfind("/proc/", 0) == 0; }

// Whether `path` is written in place: a pipe, a device, a folder (which then
// fails to open), or a name that leads into /proc/ (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), where a rename would replace the link itself.
bool writtenInPlace(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return true;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length > 0 && underProc(std::string(target, static_cast<size_t>(length)))) return true;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  char resolved[PATH_MAX];
  return ::realpath(folder.empty() ? "." : folder.c_str(), resolved) != nullptr && underProc(resolved);
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (writtenInPlace(path)) {
    inPlaceFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (inPlaceFd_ < 0 && errno == ENXIO) {
      throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path + ": it is a pipe that no one reads");
    }
    if (inPlaceFd_ < 0) throw cannotWrite(path, errno);
    const int flags = fcntl(inPlaceFd_, F_GETFL);
    fcntl(inPlaceFd_, F_SETFL, flags & ~O_NONBLOCK);
    const char* folder = std::getenv("TMPDIR");
    temporaryFd_ = createTemporary(std::string(folder && *folder ? folder : "/tmp") + "/tarvic-output", 0600,
                                   temporary_, slot_);
  } else {
    temporaryFd_ = createTemporary(path, 0666, temporary_, slot_);
  }
  if (temporaryFd_ < 0) {
    const int error = errno;
    if (inPlaceFd_ >= 0) ::close(inPlaceFd_);
    throw cannotWrite(path, error);
  }
}

OutputFile::~OutputFile() {
  if (temporaryFd_ >= 0) ::close(temporaryFd_);
  if (inPlaceFd_ >= 0) ::close(inPlaceFd_);
  if (slot_ >= 0) release(slot_, [&] { return ::unlink(temporary_.c_str()); });
}

void OutputFile::commit() {
  if (inPlaceFd_ >= 0) {
    // The bytes written, copied into the pipe or device.
    std::string bytes;
    char block[65536];
    if (::lseek(temporaryFd_, 0, SEEK_SET) != 0) throw cannotWrite(path_, errno);
    for (ssize_t n; (n = ::read(temporaryFd_, block, sizeof block)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw cannotWrite(path_, errno);
      bytes.append(block, static_cast<size_t>(n));
    }
    writeAll(inPlaceFd_, bytes, path_);
    const int closed = ::close(inPlaceFd_);
    inPlaceFd_ = -1;
    if (closed != 0) throw cannotWrite(path_, errno);
    return;  // the destructor removes the temporary file
  }
  const int closed = ::close(temporaryFd_);
  temporaryFd_ = -1;
  if (closed != 0) throw cannotWrite(path_, errno);
  const int renamed = release(slot_, [&] { return ::rename(temporary_.c_str(), path_.c_str()); });
  slot_ = -1;
  if (renamed != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    throw cannotWrite(path_, error);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  OutputFile output(path);
  writeAll(output.descriptor(), text, path);
  output.commit();
}
