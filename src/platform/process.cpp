/*
 * Spawns a child with posix_spawnp, standard input opened on /dev/null and standard output and
 * error sent through close-on-exec pipes, then stays in one parent loop until the child has been
 * reaped. The loop polls both pipes and keeps up to maxOutput bytes of each. It sends SIGTERM at
 * the deadline and SIGKILL once killGrace has passed after that. childEnvironment builds the
 * environment from environ with setEnv entries taking precedence, and setChildSignalDefaults
 * unblocks signals and restores their defaults in the child.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "util/fs.hpp"
#include "util/text.hpp"

extern char** environ;

namespace platform {

namespace {

std::vector<std::string> childEnvironment(const std::vector<std::string>& setEnv) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::map<std::string, size_t> overrides;
  // The map is used only for membership: an inherited entry is dropped when setEnv names the same
  // variable, and every setEnv entry is then appended in order. An entry without '=' uses its
  // whole text as the name.
  for (size_t i = 0; i < setEnv.size(); ++i) overrides[nameOf(setEnv[i])] = i;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!overrides.count(nameOf(kv))) env.push_back(kv);
  }
  for (auto& kv : setEnv) env.push_back(kv);
  return env;
}

// One read per readiness event. Bytes beyond `cap` are read and discarded so a chatty child never
// stalls on a full pipe: with room for 100 bytes and 8192 read, 100 are kept. At end of file or on
// a hard error the descriptor is closed and set to -1, which the loop uses to stop polling it.
void drain(int& fd, std::string& into, size_t cap) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    size_t room = into.size() < cap ? cap - into.size() : 0;
    into.append(buf, std::min(room, static_cast<size_t>(n)));
    return;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::optional<std::string> findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    // A name containing '/' is checked only for execute permission and is not tested for being a
    // directory.
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (auto dir : util::split(path, ':')) {
    // An empty PATH element means the current directory: "/bin::/usr/bin" tries "." second.
    std::string candidate = util::joinPath(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0 && !util::isDirectory(candidate)) return candidate;
  }
  return std::nullopt;
}

void setChildSignalDefaults(posix_spawnattr_t& attr, short extraFlags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask is inherited through spawn, so an empty mask must be set explicitly or the
  // child would start with this program's quit signals blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

util::Result<ChildOutcome> runChild(const ChildSpec& spec) {
  if (spec.argv.empty()) return util::fail("no program to run", util::ErrorKind::Invalid);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return util::failErrno("pipe", "", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return util::failErrno("pipe", "", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) later
  // reaches it and its descendants.
  if (spec.ownProcessGroup) posix_spawnattr_setpgroup(&attr, 0);
  setChildSignalDefaults(attr, spec.ownProcessGroup ? POSIX_SPAWN_SETPGROUP : 0);

  auto env = childEnvironment(spec.setEnv);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, which is why rc is passed on as
  // the errno value.
  int rc = posix_spawnp(&pid, spec.argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return util::failErrno("exec", spec.argv[0], rc);
  }

  ChildOutcome outcome;
  int fds[2] = {outPipe[0], errPipe[0]};
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  bool termSent = false, killSent = false;
  Clock::time_point termAt{};
  auto signalChild = [&](int sig) {
    if (spec.ownProcessGroup)
      ::kill(-pid, sig);
    else
      ::kill(pid, sig);
  };
  for (;;) {
    int timeoutMs = -1;
    auto now = Clock::now();
    if (spec.deadline && !termSent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *spec.deadline - now).count();
      if (left <= 0) {
        outcome.timedOut = true;
        // The continue leads into the grace branch on the next turn, which times the SIGKILL from
        // termAt.
        signalChild(SIGTERM);
        termSent = true;
        termAt = now;
        continue;
      }
      timeoutMs = static_cast<int>(left);
    } else if (termSent && !killSent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(termAt + spec.killGrace - now).count();
      if (left <= 0) {
        signalChild(SIGKILL);
        killSent = true;
        continue;
      }
      timeoutMs = static_cast<int>(left);
    }
    if (fds[0] < 0 && fds[1] < 0) {
      // Both streams closed: wait for the exit itself, still honouring the deadline.
      int status = 0;
      // With no timer running this waitpid blocks. With a deadline or grace still pending it uses
      // WNOHANG and sleeps at most 50 ms between checks, so the signals still go out on time.
      pid_t r = ::waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
        break;
      }
      // A hard waitpid failure ends the loop with exitCode left at -1.
      if (r < 0 && errno != EINTR) break;
      ::poll(nullptr, 0, std::min(timeoutMs < 0 ? 50 : timeoutMs, 50));
      continue;
    }
    pollfd p[2];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    int pr = ::poll(p, static_cast<nfds_t>(n), timeoutMs);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR are handled too, so the read that returns 0 or fails runs and drain
      // closes the pipe.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p[i].fd == fds[0]) drain(fds[0], outcome.out, spec.maxOutput);
      else drain(fds[1], outcome.err, spec.maxOutput);
    }
  }
  // A pipe can still be open here when the loop ended on a poll or waitpid failure.
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return outcome;
}

}  // namespace platform
