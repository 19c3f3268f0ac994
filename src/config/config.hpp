// The program's persistent settings: config.json in the configuration folder, its upgrade of older
// forms at load, its atomic save, and the in-memory Config object with the trusted folders, remembered
// site ports, start-on-login setting and the helper-program registry.
//
// Lock: every Config operation holds the object's own mutex `mu_` for its whole duration (Save included,
// so concurrent changes wait for a save and are never half-written). It is taken after app.mu and calls
// nothing that takes another lock. No operation but Save touches the disk; setters never save.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace config {

struct TrustedFolder {
  std::string Path;      // absolute folder path, compared as an exact string
  std::string Identity;  // "dev:inodehex" fingerprint; empty when unknown
  bool operator==(const TrustedFolder&) const = default;
};

struct HelperProgram {
  std::string ID;  // 32 lower-case hexadecimal characters
  std::string Name;
  std::string Path;
  bool AnyDocument = false;
  int64_t AddedAt = 0;  // nanoseconds since the Unix epoch
  bool operator==(const HelperProgram&) const = default;
};

struct HelperDecision {
  std::string Document;
  std::string Name;
  std::string Program;  // empty when denied
  bool Allowed = false;
  int64_t DecidedAt = 0;  // nanoseconds since the Unix epoch
  bool operator==(const HelperDecision&) const = default;
};

// What a load found and changed.
struct LoadResult {
  bool HadAppMode = false;
  bool PromotedLegacy = false;
  bool PinnedIdentities = false;
  int DroppedHelperPrograms = 0;
  int DroppedHelperDecisions = 0;
};

// Maps an absolute folder path to its identity text, or "" when it cannot be identified.
using IdentityFunc = std::function<std::string(const std::string&)>;

// $XDG_CONFIG_HOME/ferncast when that variable is set, non-empty and absolute; else ~/.config/ferncast.
// Failure: "cannot determine config directory: <cause>".
util::Result<std::string> Dir();
// Dir() joined with config.json.
util::Result<std::string> Path();
// Creates Dir() and its missing ancestors with mode 0755.
util::Status EnsureDir();

// Helper names: 1 to 32 of [a-z0-9-], neither first nor last a hyphen.
bool validHelperName(const std::string& name);

inline constexpr size_t kMaxHelperPrograms = 32;
inline constexpr size_t kMaxHelperDecisions = 512;
inline constexpr size_t kMaxSitePorts = 32;

class Config;

struct Loaded {
  std::unique_ptr<Config> cfg;
  LoadResult result;
};

class Config {
 public:
  // An empty configuration whose file lives at base/ferncast/config.json.
  explicit Config(std::string baseDir);

  // LoadFrom with the folder above Dir() as base.
  static util::Result<Loaded> Load(const IdentityFunc& identity);
  // Reads base/ferncast/config.json: a missing file gives defaults; a damaged one (bad syntax, a value of
  // the wrong type anywhere, or larger than 16 MiB) is set aside as config.json.corrupt-<unix seconds>
  // (with one line on standard error) and gives defaults; any other read failure is returned. Then runs
  // the upgrade steps in order. `identity` may be empty (no folder is identified).
  static util::Result<Loaded> LoadFrom(const std::string& base, const IdentityFunc& identity);

  // Atomic write through a temporary .config-*.json file (mode 0600) renamed over config.json.
  util::Status Save();
  // The encoded file text as Save writes it.
  std::string Encode() const;

  // Trusted folders.
  bool AddTrustedFolder(const std::string& path, const std::string& identity);
  std::optional<TrustedFolder> RemoveTrustedFolder(const std::string& path);
  // The previous identity, or nullopt when no entry has this path.
  std::optional<std::string> SetTrustedIdentity(const std::string& path, const std::string& identity);
  std::vector<TrustedFolder> TrustedFolderList() const;

  // Remembered site ports.
  int SitePort(const std::string& anchor) const;
  void RememberSitePort(const std::string& anchor, int port);
  int ForgetSitePort(const std::string& anchor);
  std::map<std::string, int> SitePortList() const;

  bool StartOnLoginEnabled() const;
  void SetStartOnLogin(bool on);

  // Helper-program registry. Every change is validated first; a failed operation changes nothing.
  util::Result<HelperProgram> AddHelperProgram(const std::string& name, const std::string& path);
  bool RestoreHelperProgram(const HelperProgram& program);
  std::optional<HelperProgram> RemoveHelperProgram(const std::string& id);
  // The previous value, or nullopt when no program has this ID.
  std::optional<bool> SetHelperAnyDocument(const std::string& id, bool on);
  std::vector<HelperProgram> HelperProgramList() const;
  std::optional<HelperProgram> LookupHelperProgram(const std::string& id) const;

  struct DecideOutcome {
    std::optional<HelperDecision> previous;  // set when a decision for the pair existed
  };
  util::Result<DecideOutcome> DecideHelper(const std::string& document, const std::string& name,
                                           const std::string& programID, bool allowed, int64_t decidedAt);
  int RestoreHelperDecisions(const std::vector<HelperDecision>& list);
  std::optional<HelperDecision> ForgetHelperDecision(const std::string& document, const std::string& name);
  std::vector<HelperDecision> ForgetHelperProgramDecisions(const std::string& id);
  std::vector<HelperDecision> HelperDecisionList() const;

  struct Resolution {
    bool decided = false;
    bool allowed = false;
    std::optional<HelperProgram> program;
    bool found = false;
  };
  Resolution ResolveHelper(const std::string& document, const std::string& name) const;

  const std::string& baseDir() const { return baseDir_; }

 private:
  std::string encodeLocked() const;

  mutable std::mutex mu_;  // guards every field below except baseDir_, which never changes
  std::string baseDir_;
  bool startOnLogin_ = false;
  std::map<std::string, int> sitePorts_;
  std::vector<TrustedFolder> trustedFolders_;
  std::vector<std::string> legacyTrusted_;
  std::vector<HelperProgram> helperPrograms_;
  std::vector<HelperDecision> helperDecisions_;
};

}  // namespace config
