// Shared test fixtures: temporary folders and real child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> setEnv;   // added or replaced
  std::vector<std::string> unsetEnv;
  std::string cwd;
  std::string stdinData;
  std::chrono::milliseconds timeout{30000};
};

// Runs argv[0] (a path) to completion with captured output.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// A child that keeps running while the test talks to it; its output is collected into files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& opt = {});
  ~Child();
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for exit; nullopt on timeout.
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);
  std::string currentErr() const;
  // Polls the collected stderr until it contains `needle`.
  bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  TempDir dir_;
  bool reaped_ = false;
};

// Polls `cond` every 10 ms until it is true or the timeout passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace testsupport
