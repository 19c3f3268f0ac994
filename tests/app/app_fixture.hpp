// The application object built in-process over a temporary home: real configuration, log, version
// store, sites on 127.0.0.1 and a fake xdg-open first on PATH that records every URL it is given.
#pragma once

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"

namespace apptest {

class App {
 public:
  App() {
    home_ = util::resolveSymlinks(dir_.path()).value() + "/home";
    configDir_ = home_ + "/.config/ferncast";
    bin_ = util::resolveSymlinks(dir_.path()).value() + "/bin";
    opened_ = util::resolveSymlinks(dir_.path()).value() + "/opened.log";
    testsupport::makeDirs(configDir_);
    testsupport::makeDirs(bin_);
    testsupport::writeFile(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_ + "\"\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    static const std::string basePath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin_ + ":" + basePath).c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    reset();
  }
  ~App() { stop(); }

  // A fresh application object over the same home, as after a restart of the program.
  void reset() {
    stop();
    a_ = std::make_unique<app::app>();
    auto loaded = config::Config::LoadFrom(home_ + "/.config", {});
    a_->rt.cfg = std::move(loaded.value().cfg);
    a_->rt.logger = logging::Logger::New(configDir_ + "/ferncast.log").value();
    a_->rt.notify = [this](const std::string& title, const std::string& message) -> util::Status {
      std::lock_guard lk(noticeMu_);
      notices_.emplace_back(title, message);
      return {};
    };
    a_->initRuntime(home_, configDir_);
  }

  void stop() {
    if (!a_) return;
    a_->shutdown();
    a_.reset();
  }

  app::app& a() { return *a_; }
  const std::string& home() const { return home_; }
  const std::string& configDir() const { return configDir_; }
  std::string log() const { return testsupport::readFile(configDir_ + "/ferncast.log"); }
  bool logged(const std::string& line) const { return log().find(" " + line + "\n") != std::string::npos; }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    if (!util::pathExists(opened_)) return out;
    std::string text = testsupport::readFile(opened_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> notices() {
    std::lock_guard lk(noticeMu_);
    return notices_;
  }

  // Writes a file below home (folders created) and returns its absolute path.
  std::string put(const std::string& rel, const std::string& content = "<html><body>doc</body></html>") {
    std::string p = home_ + "/" + rel;
    testsupport::makeDirs(util::dirName(p));
    testsupport::writeFile(p, content);
    return p;
  }

  // Opens the file as a second start would hand it over, and returns the URL given to the browser
  // (empty when none was).
  std::string open(const std::string& path) {
    size_t before = opened().size();
    a_->openFile(path);
    auto now = opened();
    return now.size() > before ? now.back() : std::string();
  }

  // Trusts a folder in the configuration (with its current identity) as an earlier run would have.
  void trust(const std::string& folder, const std::string& identity) {
    a_->rt.cfg->AddTrustedFolder(folder, identity);
    (void)a_->rt.cfg->Save();
  }

  size_t siteCount() {
    std::lock_guard lk(a_->mu);
    return a_->sites.size();
  }

 private:
  testsupport::TempDir dir_;
  std::string home_, configDir_, bin_, opened_;
  std::unique_ptr<app::app> a_;
  std::mutex noticeMu_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// The port of a URL "http://127.0.0.1:<port>/...".
inline int portOf(const std::string& url) { return std::stoi(url.substr(std::string("http://127.0.0.1:").size())); }
inline std::string pathOf(const std::string& url) { return url.substr(url.find('/', 7)); }

inline testsupport::HttpResponse get(int port, const std::string& target,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  testsupport::HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return testsupport::httpRequest(port, r);
}

}  // namespace apptest
