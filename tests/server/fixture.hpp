// A real document server on 127.0.0.1 in a temporary home: session manager, version store and log in
// real folders, the server running on its own thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "logging/logger.hpp"
#include "server/server.hpp"
#include "session/manager.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "versions/store.hpp"
#include "htmlutil/htmlutil.hpp"

namespace servertest {

class Site {
 public:
  Site() {
    home_ = util::resolveSymlinks(dir_.path()).value();
    configDir_ = home_ + "/.config/ferncast";
    testsupport::makeDirs(configDir_);
    logger_ = logging::Logger::New(configDir_ + "/ferncast.log").value();
    store_ = std::make_unique<versions::Store>(configDir_ + "/versions", [] { return htmlutil::GenerateFernCastID(); });
    sessions_ = std::make_unique<session::Manager>(home_);
    std::string cfg = configDir_;
    sessions_->SetGuard([cfg](const std::string& p) {
      return session::EqualOrUnder(p, cfg) || session::EqualOrUnder(cfg, p);
    });
    auto listener = http::listenLoopback(0).value();
    server_ = server::Server::NewWithLiveSync(std::move(listener), sessions_.get(), logger_.get(), store_.get()).value();
    server_->SetInternalDir(configDir_);
    thread_ = std::thread([this] { (void)server_->Start(); });
  }
  ~Site() {
    (void)server_->Close();
    thread_.join();
  }

  const std::string& home() const { return home_; }
  const std::string& configDir() const { return configDir_; }
  int port() const { return server_->port(); }
  session::Manager& sessions() { return *sessions_; }
  versions::Store& store() { return *store_; }
  server::Server& server() { return *server_; }
  std::string log() const { return testsupport::readFile(configDir_ + "/ferncast.log"); }

  // Writes a file under home (folders created) and returns its absolute path.
  std::string put(const std::string& rel, const std::string& content) {
    std::string p = home_ + "/" + rel;
    testsupport::makeDirs(util::dirName(p));
    testsupport::writeFile(p, content);
    return p;
  }

  // Registers the document as opened by the user and returns its token.
  std::string open(const std::string& absPath, session::Provenance via = session::ViaOpened) {
    return sessions_->Register(absPath, via).value()->Token;
  }

  testsupport::HttpResponse get(const std::string& target,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    testsupport::HttpRequest r;
    r.target = target;
    r.headers = std::move(headers);
    return testsupport::httpRequest(port(), r);
  }

  // A same-origin POST as a page of this site sends it.
  testsupport::HttpResponse post(const std::string& target, const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    testsupport::HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    r.headers = {{"Sec-Fetch-Site", "same-origin"}};
    for (auto& h : headers) r.headers.push_back(h);
    return testsupport::httpRequest(port(), r);
  }

 private:
  testsupport::TempDir dir_;
  std::string home_, configDir_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<versions::Store> store_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

}  // namespace servertest
