/*
 * Temporary folders, small file helpers and child-process control for tests. Each child gets its
 * own TempDir whose stdin, stdout and stderr files stand in for pipes: the constructor writes
 * stdin data to a file, opens the output files and spawns the program with those three
 * descriptors. wait polls waitpid and then reads both output files, while currentErr and
 * waitForErr re-read stderr as it grows. runProcess is a Child plus wait, with a SIGKILL and one
 * more wait when the time limit passes. The child's environment is a copy of this process's
 * environment with the options' removals and additions applied.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/fs.hpp"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ferncast-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
  // rather than the string's own data.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
  }
  (void)util::removeAll(path_);
}

// The stream state is checked after writing, so a file that could not be opened also throws,
// because the failed open's failbit remains set.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty string, because inserting a buffer that gives no
// characters leaves the result empty.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void makeDirs(const std::string& path) {
  if (!util::mkdirAll(path, 0755)) throw std::runtime_error("cannot create " + path);
}

namespace {

// Collecting into a map sorts the variables by name and lets a later duplicate in environ replace
// an earlier one. Removals run before additions, so a name given in both unsetEnv and setEnv ends
// up set.
std::vector<std::string> buildEnv(const ProcessOptions& opt) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& u : opt.unsetEnv) env.erase(u);
  for (auto& [k, v] : opt.setEnv) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// dup2 onto 0, 1 and 2 gives the child descriptors without close-on-exec, even though the sources
// were opened with O_CLOEXEC. posix_spawn does no PATH search, so argv[0] must be a path.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& opt, int inFd, int outFd, int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  auto envs = buildEnv(opt);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool waitPid(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // An error other than an interrupted call ends the wait as if the child had been reaped.
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child killed by a signal keeps exitCode at -1 and records the signal number.
void fillStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// Feeding stdin from a file means the child reads the given bytes and then end of file. Empty data
// gives an immediate end of file.
int openInput(const TempDir& dir, const std::string& data) {
  std::string p = dir.sub("stdin");
  writeFile(p, data);
  return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  Child c(argv, opt);
  auto r = c.wait(opt.timeout);
  if (!r) {
    c.signal(SIGKILL);
    auto k = c.wait(std::chrono::seconds(10));
    // If the killed child is still not reaped after ten seconds, the result is the default one
    // (exitCode -1) with only timedOut set.
    ProcessResult out = k ? *k : ProcessResult{};
    out.timedOut = true;
    return out;
  }
  return *r;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  outPath_ = dir_.sub("stdout");
  errPath_ = dir_.sub("stderr");
  int in = openInput(dir_, opt.stdinData);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(argv, opt, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<ProcessResult> Child::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  if (!waitPid(pid_, timeout, status)) return std::nullopt;
  reaped_ = true;
  ProcessResult r;
  fillStatus(r, status);
  r.out = readFile(outPath_);
  r.err = readFile(errPath_);
  return r;
}

std::string Child::currentErr() const { return readFile(errPath_); }

bool Child::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return currentErr().find(needle) != std::string::npos; }, timeout);
}

// cond is evaluated once more after the deadline, so a zero timeout still checks it once, and a
// condition that turns true during the last sleep is not missed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
