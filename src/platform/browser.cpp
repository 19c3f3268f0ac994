#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace {

// xdg-open's documented exit statuses.
std::string exitReason(int code) {
  switch (code) {
    case 1: return "error in command line syntax";
    case 2: return "one of the files passed on the command line did not exist";
    case 3: return "a required tool could not be found";
    case 4: return "the action failed";
    default: return "exit status " + std::to_string(code);
  }
}

}  // namespace

util::Status OpenURL(const std::string& target) {
  if (target.find('\0') != std::string::npos)
    return util::fail("xdg-open: target holds a NUL byte", util::ErrorKind::Invalid);
  auto tool = findInPath("xdg-open");
  if (!tool) return util::fail("xdg-open: not found on PATH", util::ErrorKind::Unavailable);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The handler and the browser it starts get the default signal handling, in a session of their own
  // so that they outlive the program and its terminal.
  setChildSignalDefaults(attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv = {const_cast<char*>(tool->c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tool->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::failErrno("exec", *tool, rc);

  auto until = std::chrono::steady_clock::now() + kOpenURLWait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return util::fail("xdg-open: " + exitReason(WEXITSTATUS(status)));
      return util::fail("xdg-open: ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (r < 0 && errno != EINTR) return {};  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: the handler waits for the browser. Reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
