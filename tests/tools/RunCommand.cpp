/*
 * Runs a program in a child process and returns its exit status with what it wrote. The plain
 * runners go through run, which sends the child's output to files and reads them once the child
 * has ended; the terminal runner has to read while the child is still running. In the child,
 * control goes to execTarvic and does not come back. The two text helpers pick parts out of the
 * collected output.
 */
#include "tools/RunCommand.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/fixtures.h"

namespace {

// `argv` points into `program` and `copies`, which belong to this call because execv takes
// pointers to non-const characters; neither may change once the pointers are taken. _exit ends a
// child whose execv failed without flushing the stdio buffers it inherited from the test, and 127
// is the status that shows it.
[[noreturn]] void execTarvic(const std::vector<std::string>& arguments, std::string program = TARVIC_COMMAND_PATH) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

CommandResult run(const std::string& program, const std::string& standardOutput,
                  const std::vector<std::string>& arguments) {
  // The counter gives each run in this process a folder name of its own, so the output of one is
  // not taken for that of another.
  static int runs = 0;
  const std::string dir = fixture::scratchDir("run-" + std::to_string(++runs));
  const std::string outPath = standardOutput.empty() ? dir + "/out" : standardOutput, errPath = dir + "/err";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only the run's own file is emptied; one the caller names is opened with its contents kept.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | (standardOutput.empty() ? O_TRUNC : 0), 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int none = open("/dev/null", O_RDONLY);
    // 126 tells a failed set-up from a failed execv, which ends with 127.
    if (out < 0 || err < 0 || none < 0) _exit(126);
    dup2(none, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execTarvic(arguments, program);
  }
  CommandResult result;
  result.status = exitStatus(pid);
  if (standardOutput.empty()) result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace

CommandResult runTarvic(const std::vector<std::string>& arguments) { return runTarvicWritingTo("", arguments); }

CommandResult runTarvicWritingTo(const std::string& standardOutput, const std::vector<std::string>& arguments) {
  return run(TARVIC_COMMAND_PATH, standardOutput, arguments);
}

CommandResult runTarvicAt(const std::string& program, const std::vector<std::string>& arguments) {
  return run(program, "", arguments);
}

CommandResult runTarvicOnTerminal(const std::vector<std::string>& arguments) {
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) execTarvic(arguments);
  CommandResult result;
  char block[4096];
  // The reading comes before the wait: a terminal buffers only so much, and a child blocked on a
  // full one would never end.
  for (ssize_t n; (n = read(terminal, block, sizeof block)) > 0;) result.out.append(block, static_cast<size_t>(n));
  close(terminal);  // read fails with EIO once the command has closed its side
  result.status = exitStatus(pid);
  return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string field(const std::string& output, const std::string& name) {
  std::istringstream lines(output);
  const std::string key = "  " + name + ":";
  for (std::string line; std::getline(lines, line);) {
    // The name has to start the line after exactly two blanks, so the same word further along a
    // line does not match.
    if (line.rfind(key, 0) == 0) {
      size_t start = line.find_first_not_of(' ', key.size());
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  // A missing line gives "<no NAME>", which a test can tell from a line whose value is blank.
  return "<no " + name + ">";
}
