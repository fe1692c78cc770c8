#pragma once
// A collection written while the test reads it: scripts/swmr_writer.py in a
// process of its own (the real HDF5 library in SWMR mode), one step at a time
// as the test allows. Step n (1 to nframes) appends frame n to its data file
// and flushes it, creating that data file (and closing the one before) when
// the frame is its first; step nframes + 1 closes the last data file.
//
// Needs TARVIC_FIXTURE_PYTHON and TARVIC_FIXTURE_WRITER (the writer script
// lies beside make_fixture.py).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

extern char** environ;

namespace fixture {

class LiveWriter {
 public:
  // Starts the writer into a scratch folder named `name`, with the collection
  // options `args` of make_fixture.py and `interval` seconds between steps,
  // allowed `steps` steps at once; returns when it has taken them.
  LiveWriter(const std::string& name, const std::vector<std::string>& args, int steps = 0, double interval = 0)
      : dir_(scratchDir(name)), control_(dir_ + "/.control"), status_(dir_ + "/.status") {
    setAllowed(steps);
    const std::string script =
        std::filesystem::path(TARVIC_FIXTURE_WRITER).parent_path().string() + "/swmr_writer.py";
    std::vector<std::string> words{TARVIC_FIXTURE_PYTHON, script,    "--out",      dir_ + "/files",
                                   "--control",           control_,  "--status",   status_,
                                   "--interval",          std::to_string(interval),
                                   "--parent",            std::to_string(getpid())};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + script);
    }
    // A constructor that throws runs no destructor: the writer ends here then.
    try {
      waitFor(steps);
      files_ = readFiles(dir_ + "/files");
    } catch (...) {
      stop();
      throw;
    }
  }
  ~LiveWriter() { stop(); }
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;

  const Files& files() const { return files_; }
  int frames() const { return std::stoi(files_.value("nframes")); }

  // Lets the writer go on to step `steps` and returns once it has got there.
  void allow(int steps) {
    setAllowed(steps);
    waitFor(steps);
  }
  // Lets the writer go on to the end without waiting for it.
  void release() { setAllowed(frames() + 1); }
  // Waits for the writer to end, every file closed.
  void finish() {
    allow(frames() + 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the SWMR writer failed");
  }
  // The number of steps taken so far.
  int stepsTaken() const {
    std::ifstream in(status_);
    int taken = -1;
    in >> taken;
    return taken;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  void setAllowed(int steps) const {
    {
      std::ofstream out(control_ + ".tmp");
      out << steps << "\n";
    }
    std::rename((control_ + ".tmp").c_str(), control_.c_str());
  }
  void waitFor(int steps) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stepsTaken() < steps) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error("the SWMR writer ended before step " + std::to_string(steps));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the SWMR writer did not reach step " + std::to_string(steps));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string dir_;
  std::string control_;
  std::string status_;
  pid_t pid_ = 0;
  Files files_;
};

}  // namespace fixture
