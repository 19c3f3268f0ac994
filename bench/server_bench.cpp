// The document server against nginx and against the bare cost of a durable write, all measured in
// this run on this machine:
//   - a registered 1 MiB document served to a navigation (save token injected), requests/s under wrk,
//     against nginx serving the same bytes as a static file (goal: at least 0.5 times nginx);
//   - a 1 MiB asset beside it, against nginx serving the same file (goal: at least 0.8 times);
//   - saving a 10 MiB document over HTTP, against one fsync'd write + rename of the same bytes plus
//     two SHA-256 passes (goal: at most 2.5 times, medians of interleaved runs);
//   - 1,000 idle keep-alive connections: memory per connection (goal: at most 64 KiB) and threads.
// nginx runs with the Debian package's defaults that matter here (sendfile, an access log line per
// request, as our server logs each request). nginx and wrk come from Debian (scripts/install-deps bench); without them the HTTP comparisons are
// skipped with a note.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "htmlutil/htmlutil.hpp"
#include "http/http.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "server/server.hpp"
#include "session/manager.hpp"
#include "session/paths.hpp"
#include "bench_common.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "versions/store.hpp"

// Passed to posix_spawnp so nginx inherits this process's environment.
extern char** environ;

namespace {

using bench::Clock;
using bench::median;
using bench::ms;

// True only when the stream is still good after the write.
bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// A page of about `size` bytes that looks like a real document: headings, paragraphs, lists, links.
std::string makePage(size_t size) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Notes</title>"
                    "<style>body{font:16px sans-serif;max-width:50em;margin:auto}</style></head>\n<body>\n";
  for (int i = 0; out.size() < size; ++i) {
    out += "<h2 id=\"s" + std::to_string(i) + "\">Section " + std::to_string(i) + "</h2>\n";
    out += "<p>Lorem ipsum dolor sit amet, <a href=\"#s" + std::to_string(i) +
           "\">consectetur</a> adipiscing elit, sed do <em>eiusmod</em> tempor incididunt ut labore et "
           "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation.</p>\n"
           "<ul><li>one</li><li>two &amp; three</li><li><b>four</b></li></ul>\n";
  }
  out += "</body></html>\n";
  return out;
}

// A free loopback port (released again; nginx binds it a moment later).
int freePort() {
  auto fd = http::listenLoopback(0);
  if (!fd) return -1;
  auto p = http::localPort(fd->get());
  return p ? *p : -1;
}

// TCP_NODELAY sends small requests at once instead of holding them back, so save and idle timings
// are not stretched by send delays.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops over partial sends until all bytes are out; any error or zero-byte send returns false.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response with a Content-Length body from a keep-alive connection; returns its status.
int readResponse(int fd) {
  std::string buf;
  char chunk[65536];
  size_t headerEnd = std::string::npos;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
  }
  int status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  std::string head = buf.substr(0, headerEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
  size_t have = buf.size() - headerEnd - 4;
  // Each recv asks for no more than the remaining body, so bytes of a following response on a
  // keep-alive connection stay in the socket.
  while (have < length) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - have), 0);
    if (n <= 0) return -1;
    have += static_cast<size_t>(n);
  }
  return status;
}

// Runs wrk against the URL and returns its requests per second, or nothing when it failed.
std::optional<double> runWrk(const std::string& url, const std::vector<std::string>& headers, int seconds) {
  // Two threads and 32 connections for the given number of seconds.
  std::vector<std::string> args = {"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s"};
  for (const auto& h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  args.push_back(url);
  platform::ChildSpec spec;
  spec.argv = args;
  // wrk gets 30 seconds beyond its run before the child is stopped.
  spec.deadline = std::chrono::seconds(seconds + 30);
  auto res = platform::runChild(spec);
  if (!res || res->exitCode != 0) return std::nullopt;
  std::istringstream in(res->out);
  std::string line;
  std::optional<double> rps;
  bool non2xx = false;
  while (std::getline(in, line)) {
    // 13 is the length of "Requests/sec:", so atof starts at the number.
    if (line.rfind("Requests/sec:", 0) == 0) rps = std::atof(line.c_str() + 13);
    // A run with any non-2xx answers is rejected, so fast error responses cannot raise the rate.
    if (line.find("Non-2xx") != std::string::npos) non2xx = true;
  }
  if (non2xx) {
    std::fprintf(stderr, "wrk saw error answers from %s\n", url.c_str());
    return std::nullopt;
  }
  return rps;
}

// Runs nginx in the foreground from a generated config under root/nginx; the constructor waits for
// it to accept connections, and the destructor stops it and reaps it.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& docroot) {
    port_ = freePort();
    std::string prefix = root + "/nginx";
    (void)util::mkdirAll(prefix + "/logs", 0700);
    std::string conf;
    // When run as root, the user directive keeps the workers as root so they can read the scratch
    // files.
    if (::geteuid() == 0) conf += "user root root;\n";
    conf += "worker_processes 2;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
            "/logs/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log " + prefix +
            "/logs/access.log;\n"
            "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 65;\n  keepalive_requests 100000;\n"
            "  default_type application/octet-stream;\n  types { text/html html; }\n"
            "  client_body_temp_path " + prefix + "/tmp;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + docroot +
            ";\n  }\n}\n";
    writeFile(prefix + "/nginx.conf", conf);
    // "daemon off;" keeps the master as the direct child, so pid_ is the process to signal, wait
    // for and sum CPU time over.
    std::vector<std::string> args = {"nginx", "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/logs/error.log",
                                     "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A spawn failure leaves pid_ at -1, which skips the readiness poll and leaves ready_ false.
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Ready once it answers.
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      // Up to 100 attempts 50 ms apart, so nginx has about five seconds to start listening.
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // SIGQUIT asks the master for a graceful shutdown; waitpid reaps it so no zombie is left.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // CPU time (user + system) of the master and its workers so far.
  double cpuSeconds() const {
    if (pid_ <= 0) return 0;
    double total = procCpu(pid_);
    // The children file of the master's main thread lists the worker pids, whose CPU time is added
    // to the master's.
    std::ifstream kids("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t kid;
    while (kids >> kid) total += procCpu(kid);
    return total;
  }

 private:
  static double procCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields are split after the last ')' because the command name may contain spaces or
    // parentheses; close + 2 skips ") " and starts at field 3.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {  // field 3 is the state; 14 and 15 are utime and stime
      if (i == 14 || i == 15) ticks += std::atof(f.c_str());
      if (i == 15) break;
    }
    // Ticks are divided by the clock rate: utime 150 plus stime 50 at 100 ticks per second gives
    // 2.0 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  pid_t pid_ = -1;
  int port_ = -1;
  bool ready_ = false;
};

// Members are destroyed in reverse order, so the server goes before the sessions, store and logger
// it points to; the destructor body closes the server and joins its thread first.
struct Site {
  std::string home, configDir;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<versions::Store> store;
  std::unique_ptr<session::Manager> sessions;
  std::unique_ptr<server::Server> server;
  std::thread thread;

  // Returns null when any setup step fails.
  static std::unique_ptr<Site> start(const std::string& root) {
    auto s = std::make_unique<Site>();
    s->home = root + "/home";
    s->configDir = s->home + "/.config/ferncast";
    if (!util::mkdirAll(s->configDir, 0700)) return nullptr;
    auto logger = logging::Logger::New(s->configDir + "/ferncast.log");
    if (!logger) return nullptr;
    s->logger = std::move(*logger);
    s->store = std::make_unique<versions::Store>(s->configDir + "/versions", [] { return htmlutil::GenerateFernCastID(); });
    s->sessions = std::make_unique<session::Manager>(s->home);
    std::string cfg = s->configDir;
    // The guard predicate is true for a path equal to the config dir, under it, or an ancestor of
    // it.
    s->sessions->SetGuard([cfg](const std::string& p) {
      return session::EqualOrUnder(p, cfg) || session::EqualOrUnder(cfg, p);
    });
    auto listener = http::listenLoopback(0);
    if (!listener) return nullptr;
    auto srv = server::Server::NewWithLiveSync(std::move(*listener), s->sessions.get(), s->logger.get(), s->store.get());
    if (!srv) return nullptr;
    s->server = std::move(*srv);
    s->server->SetInternalDir(s->configDir);
    // The Site stays on the heap behind the unique_ptr, so the raw pointer captured by the thread
    // stays valid after `s` is returned.
    Site* raw = s.get();
    s->thread = std::thread([raw] { (void)raw->server->Start(); });
    return s;
  }
  ~Site() {
    // Close comes before the join so that Start returns and the join can finish.
    if (server) (void)server->Close();
    if (thread.joinable()) thread.join();
  }
};

void report(const char* what, double ratio, double goal, bool atLeast) {
  // For example, a ratio of 0.42 against an at-least goal of 0.5 prints MISSED.
  bool ok = atLeast ? ratio >= goal : ratio <= goal;
  std::printf("%-44s %6.2f  (goal %s %.1f)%s\n", what, ratio, atLeast ? ">=" : "<=", goal, ok ? "" : "  MISSED");
}

// CPU time (user + system) of this process so far; the wrk children are not counted.
double selfCpuSeconds() {
  // The server runs in this process, so its threads are counted here; RUSAGE_SELF leaves out the
  // wrk children.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns the number after the prefix of the first matching line of /proc/self/status, or -1 when
// there is none; VmRSS is in kB.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

// Serving throughput against nginx.
void benchServing(Site& site, const std::string& root) {
  // Both comparisons need wrk and nginx, so a missing tool skips the whole section.
  if (!platform::findInPath("wrk") || !platform::findInPath("nginx")) {
    std::printf("serving: skipped (wrk or nginx missing; scripts/install-deps bench installs them)\n");
    return;
  }
  std::string page = makePage(1 << 20);
  auto blob = util::randomBytes(1 << 20);
  if (!blob) return;
  // The same page and blob are written to our home and to nginx's root, so both serve identical
  // bytes.
  std::string docPath = site.home + "/docs/page.html";
  (void)util::mkdirAll(site.home + "/docs", 0700);
  writeFile(docPath, page);
  writeFile(site.home + "/docs/blob.bin", *blob);
  std::string www = root + "/www";
  (void)util::mkdirAll(www, 0755);
  writeFile(www + "/page.html", page);
  writeFile(www + "/blob.bin", *blob);
  if (!site.sessions->Register(docPath, session::ViaOpened)) {
    std::printf("serving: could not register the document\n");
    return;
  }
  // nginx is stopped when this object leaves scope at the end of the function.
  Nginx nginx(root, www);
  if (!nginx.ready()) {
    std::printf("serving: skipped (nginx did not start; see %s/nginx/logs/error.log)\n", root.c_str());
    return;
  }
  const int secs = 5;
  std::string ours = "http://127.0.0.1:" + std::to_string(site.server->port());
  std::string theirs = "http://127.0.0.1:" + std::to_string(nginx.port());
  std::vector<std::string> nav = {"Sec-Fetch-Dest: document", "Sec-Fetch-Mode: navigate"};

  // Each run also reports the server's CPU time per request, which other load on the machine does
  // not change the way it changes requests per second.
  struct Run {
    double rps = 0, cpuUs = 0;
  };
  // CPU per request is CPU seconds times 1e6 over the total requests: 4 s of CPU over 5 s at
  // 20,000 req/s gives 40 us.
  auto run = [&](const std::string& url, const std::vector<std::string>& headers, bool nginxSide) -> std::optional<Run> {
    double before = nginxSide ? nginx.cpuSeconds() : selfCpuSeconds();
    auto rps = runWrk(url, headers, secs);
    double used = (nginxSide ? nginx.cpuSeconds() : selfCpuSeconds()) - before;
    if (!rps || *rps <= 0) return std::nullopt;
    return Run{*rps, used * 1e6 / (*rps * secs)};
  };
  // The four runs happen one after another, each for `secs` seconds, so the two servers never
  // compete for the CPU.
  auto ourDoc = run(ours + "/docs/page.html", nav, false);
  auto nginxDoc = run(theirs + "/page.html", nav, true);
  auto ourAsset = run(ours + "/docs/blob.bin", {}, false);
  auto nginxAsset = run(theirs + "/blob.bin", {}, true);
  if (!ourDoc || !nginxDoc || !ourAsset || !nginxAsset) {
    std::printf("serving: a wrk run failed\n");
    return;
  }
  std::printf("1 MiB document: ours %.0f req/s (%.0f us CPU each), nginx %.0f req/s (%.0f us CPU each)\n",
              ourDoc->rps, ourDoc->cpuUs, nginxDoc->rps, nginxDoc->cpuUs);
  report("document (token injected) / nginx", ourDoc->rps / nginxDoc->rps, 0.5, true);
  std::printf("1 MiB asset: ours %.0f req/s (%.0f us CPU each), nginx %.0f req/s (%.0f us CPU each)\n",
              ourAsset->rps, ourAsset->cpuUs, nginxAsset->rps, nginxAsset->cpuUs);
  report("asset / nginx", ourAsset->rps / nginxAsset->rps, 0.8, true);
}

// One save of `doc` through the server; true when it answered 200.
bool saveOnce(int port, const std::string& token, const std::string& doc) {
  // Each save uses a new connection with Connection: close; the token in the path selects the
  // registered document.
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  std::string req = "POST /_/save/" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(doc.size()) + "\r\nConnection: close\r\n\r\n";
  // The steps stop at the first failure, so a failed upload is not followed by a read.
  bool ok = sendAll(fd, req) && sendAll(fd, doc) && readResponse(fd) == 200;
  ::close(fd);
  return ok;
}

// The temp file is in the same directory, so the rename replaces target.html within one
// filesystem; the fd is closed before the rename.
bool referenceWrite(const std::string& dir, const std::string& doc) {
  auto tmp = util::createTemp(dir, ".ref-", "");
  if (!tmp || !util::writeAll(tmp->fd.get(), doc) || ::fsync(tmp->fd.get()) != 0) return false;
  tmp->fd.reset();
  if (::rename(tmp->path.c_str(), (dir + "/target.html").c_str()) != 0) return false;
  // The two digests are compared so both passes feed the return value.
  std::string a = util::sha256Hex(doc), b = util::sha256Hex(doc);
  return a == b;
}

void benchSave(Site& site, const std::string& root) {
  // Two warm-up runs and eleven measured runs; the median of eleven is the sixth value.
  constexpr int kWarmup = 2, kRuns = 11;
  std::string doc = makePage(10 << 20);
  std::string path = site.home + "/big/document.html";
  (void)util::mkdirAll(site.home + "/big", 0700);
  writeFile(path, doc);
  auto file = site.sessions->Register(path, session::ViaOpened);
  if (!file) {
    std::printf("save: could not register the document\n");
    return;
  }
  std::string token = (*file)->Token;
  std::string refDir = root + "/reference";
  (void)util::mkdirAll(refDir, 0700);
  std::vector<double> ours, ref;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    std::string tag = "<!-- run " + std::to_string(i) + " -->";
    // The tag overwrites the bytes just before the final newline, so each run uploads a different
    // document of the same length: "<!-- run 3 -->" is 14 bytes and first replaces
    // "</body></html>", and runs 10 to 12 write 15 bytes.
    doc.replace(doc.size() - tag.size() - 1, tag.size(), tag);
    // Our time covers connect, upload, the server's save and its answer; the reference is timed
    // right after it on the same document.
    auto t0 = Clock::now();
    if (!saveOnce(site.server->port(), token, doc)) {
      std::printf("save: the server did not answer 200\n");
      return;
    }
    auto t1 = Clock::now();
    if (!referenceWrite(refDir, doc)) {
      std::printf("save: reference write failed\n");
      return;
    }
    auto t2 = Clock::now();
    // Warm-up runs are not recorded.
    if (i >= kWarmup) {
      ours.push_back(ms(t1 - t0));
      ref.push_back(ms(t2 - t1));
    }
  }
  std::printf("10 MiB save: ours %.1f ms, fsync'd write + rename + 2 x SHA-256 %.1f ms (medians)\n", median(ours),
              median(ref));
  report("save / bare durable write", median(ours) / median(ref), 2.5, false);
}

void benchIdle(Site& site) {
  constexpr int kConns = 1000;
  rlimit rl{};
  // 1,000 client sockets plus the server's side of each need about 2,000 descriptors in this one
  // process, so a soft limit below 4,096 is raised to 8,192 or the hard limit, whichever is lower.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int port = site.server->port();
  // No Connection: close, so each connection stays open after its answer.
  std::string req = "GET /_/meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Warm the server (worker threads, buffers) before the baseline.
  std::vector<int> fds;
  // Thirty-two warm-up connections are closed again, and the pause lets the server release them
  // before the baseline.
  for (int i = 0; i < 32; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0 && sendAll(fd, req) && readResponse(fd) == 200) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  fds.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Baseline resident memory in kB and thread count, taken after warm-up.
  long rss0 = statusField("VmRSS:"), threads0 = statusField("Threads:");
  for (int i = 0; i < kConns; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0 || !sendAll(fd, req) || readResponse(fd) != 200) {
      std::printf("idle: connection %d failed\n", i);
      if (fd >= 0) ::close(fd);
      // The first failure stops opening connections; the figures below are for those already open.
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss1 = statusField("VmRSS:"), threads1 = statusField("Threads:");
  size_t open = fds.size();
  for (int fd : fds) ::close(fd);
  if (open == 0) return;
  // The RSS rise in kB times 1024, divided by the open connections: a 20,000 kB rise over 1,000
  // connections prints 20.0 KiB each.
  double perConn = static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(open);
  // MISSED when the thread count grew by half the open connections or more, for example 500
  // threads for 1,000.
  std::printf("%zu idle keep-alive connections: %.1f KiB each (goal <= 64), threads %ld -> %ld%s\n", open,
              perConn / 1024.0, threads0, threads1, threads1 - threads0 >= static_cast<long>(open) / 2 ? "  MISSED" : "");
}

}  // namespace

// Usage: server_bench [idle|serving|save] (default: all three).
int main(int argc, char** argv) {
  // With no argument all three sections run; a name other than idle, serving or save runs none.
  std::string only = argc > 1 ? argv[1] : "";
  ::signal(SIGPIPE, SIG_IGN);
  const std::string scratch = bench::makeScratchDir();
  if (scratch.empty()) return 1;
  // The resolved path is used when resolution succeeds, otherwise the scratch path as created.
  const std::string root = util::resolveSymlinks(scratch).value_or(scratch);
  ::chmod(root.c_str(), 0755);
  {
    // The block scope destroys the Site, closing the server and joining its thread, before the
    // scratch tree is removed.
    auto site = Site::start(root);
    if (!site) {
      std::fprintf(stderr, "could not start the document server\n");
      return 1;
    }
    // Sections run in the order idle, serving, save, all against the same server.
    if (only.empty() || only == "idle") benchIdle(*site);
    if (only.empty() || only == "serving") benchServing(*site, root);
    if (only.empty() || only == "save") benchSave(*site, root);
  }
  (void)util::removeAll(root);
  // The exit code stays 0 even when goals are missed; those are only marked in the output.
  return 0;
}
