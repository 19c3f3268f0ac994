// Encoding config.json and replacing it atomically: the text goes to a fresh temporary file in the same
// folder, which is flushed to disk and renamed over config.json, so a reader (or a restart after a crash
// or power loss) sees either the previous file or the new one, never a mixture.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "util/fs.hpp"
#include "util/json_writer.hpp"

namespace config {

namespace {

// Removes the temporary file unless the rename consumed it.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Keys in declared order, empty lists and maps left out (startOnLogin is always written), map keys in
// byte order, two-space indentation, < > & escaped, no line break at the end.
std::string Config::encodeLocked() const {
  util::JsonWriter w(util::JsonOptions{"  ", true});
  w.beginObject();
  w.key("startOnLogin").value(startOnLogin_);
  if (!sitePorts_.empty()) {
    w.key("sitePorts").beginObject();
    for (const auto& [anchor, port] : sitePorts_) w.key(anchor).value(port);
    w.endObject();
  }
  if (!trustedFolders_.empty()) {
    w.key("workspaceFolders").beginArray();
    for (const auto& f : trustedFolders_) {
      w.beginObject().key("path").value(f.Path);
      if (!f.Identity.empty()) w.key("identity").value(f.Identity);
      w.endObject();
    }
    w.endArray();
  }
  if (!legacyTrusted_.empty()) {
    w.key("trustedFolders").beginArray();
    for (const auto& p : legacyTrusted_) w.value(p);
    w.endArray();
  }
  if (!helperPrograms_.empty()) {
    w.key("helperPrograms").beginArray();
    for (const auto& p : helperPrograms_) {
      w.beginObject().key("id").value(p.ID).key("name").value(p.Name).key("path").value(p.Path);
      if (p.AnyDocument) w.key("anyDocument").value(true);
      w.key("addedAt").value(p.AddedAt).endObject();
    }
    w.endArray();
  }
  if (!helperDecisions_.empty()) {
    w.key("helperDecisions").beginArray();
    for (const auto& d : helperDecisions_) {
      w.beginObject().key("document").value(d.Document).key("name").value(d.Name);
      if (!d.Program.empty()) w.key("program").value(d.Program);
      w.key("allowed").value(d.Allowed).key("decidedAt").value(d.DecidedAt).endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take(false);
}

std::string Config::Encode() const {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

util::Status Config::Save() {
  std::lock_guard lock(mu_);
  std::string dir = util::joinPath(baseDir_, "ferncast");
  if (auto st = util::mkdirAll(dir, 0755); !st) return st;
  std::string text = encodeLocked();

  auto tmp = util::createTemp(dir, ".config-", ".json");
  if (!tmp) return util::fail(tmp.error());
  TempGuard guard{tmp->path};
  int fd = tmp->fd.get();
  if (auto st = util::writeAll(fd, text); !st) return st;
  if (::fsync(fd) != 0) return util::failErrno("sync", tmp->path, errno);
  if (::fchmod(fd, 0600) != 0) return util::failErrno("chmod", tmp->path, errno);
  if (::close(tmp->fd.release()) != 0) return util::failErrno("close", tmp->path, errno);
  std::string target = util::joinPath(dir, "config.json");
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) return util::failErrno("rename", tmp->path, errno);
  guard.path.clear();
  return {};
}

}  // namespace config
