#pragma once
// `tarvic view` running in a process of its own on a collection, asked by an
// HTTP client as the page asks it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/fixtures.h"

// Runs until the object goes, when it gets SIGINT and must end with status
// 0, unless it ended before (exitStatus()).
class ViewProcess {
 public:
  // `environment`: NAME=VALUE entries added to the command's environment.
  explicit ViewProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
      : errors_(errorsFile()) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (!freopen(errors_.c_str(), "w", stderr)) _exit(126);
      for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
      std::vector<std::string> words = {TARVIC_COMMAND_PATH, "view"};
      words.insert(words.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') url_ += c;
    close(out[0]);
  }

  ~ViewProcess() {
    if (ended_) return;
    kill(pid_, SIGINT);
    EXPECT_EQ(exitStatus(), 0);
  }

  // Waits for the process to end; its exit status, or -1 when it did not
  // exit normally.
  int exitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first line of the standard output, and what is on the standard error
  // stream so far.
  const std::string& url() const { return url_; }
  std::string errors() const {
    std::ifstream in(errors_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string token() const { return url_.substr(url_.find("?token=") + 7); }
  int port() const {
    const size_t portAt = url_.find(':', url_.find(']') == std::string::npos ? 7 : url_.find(']')) + 1;
    return std::stoi(url_.substr(portAt));
  }

  // A client of the server on the loopback; `get` adds the token unless
  // `withToken` is false.
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}, bool withToken = true) const {
    httplib::Client client("127.0.0.1", port());
    client.set_decompress(false);
    const std::string separator = path.find('?') == std::string::npos ? "?" : "&";
    return client.Get(withToken ? path + separator + "token=" + token() : path, headers);
  }

 private:
  static std::string errorsFile() {
    static int made = 0;
    return fixture::scratchDir("view-process-" + std::to_string(++made)) + "/stderr";
  }

  std::string errors_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string url_;
};
