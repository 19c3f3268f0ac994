// The helper-program registry inside Config: registered programs, per-document decisions, how a
// document's request for a helper name is resolved, and the clean-up of both lists at load. Every
// operation validates before it changes anything, so a failed one leaves the registry as it was, and
// both lists are kept sorted and within their limits at all times.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "config/config.hpp"
#include "config/internal.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace config {

// A name is 1 to 32 characters of lower-case ASCII letters, digits and hyphens, and cannot start
// or end with a hyphen. Inner runs of hyphens pass. For example "pdf-view" and "a--b" are valid,
// while "-x", "PDF" and "" are not.
bool validHelperName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

namespace internal {

// The sort is stable, so entries equal in both AddedAt and ID keep their input order.
void sortPrograms(std::vector<HelperProgram>& programs) {
  std::stable_sort(programs.begin(), programs.end(), [](const HelperProgram& a, const HelperProgram& b) {
    return std::tie(a.AddedAt, a.ID) < std::tie(b.AddedAt, b.ID);
  });
}

void sortDecisions(std::vector<HelperDecision>& decisions) {
  std::stable_sort(decisions.begin(), decisions.end(), [](const HelperDecision& a, const HelperDecision& b) {
    return std::tie(a.DecidedAt, a.Document, a.Name) < std::tie(b.DecidedAt, b.Document, b.Name);
  });
}

namespace {

// True when examining the path says it does not exist; other failures (permission, I/O) do not count.
bool documentGone(const std::string& path) {
  // errno is read only after stat has failed, because the && evaluates left to right.
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Programs are kept in file order: the first one with each ID is kept, and those with an empty ID
// or an invalid name are dropped. Once kMaxHelperPrograms are kept, later ones are dropped
// whatever their AddedAt, because the cap is applied before sorting. Returns how many were
// dropped.
int normalizePrograms(std::vector<HelperProgram>& programs) {
  int dropped = 0;
  std::set<std::string> seen;
  std::vector<HelperProgram> kept;
  for (auto& p : programs) {
    if (p.ID.empty() || !validHelperName(p.Name) || seen.count(p.ID) || kept.size() >= kMaxHelperPrograms) {
      ++dropped;
      continue;
    }
    seen.insert(p.ID);
    kept.push_back(std::move(p));
  }
  sortPrograms(kept);
  programs = std::move(kept);
  return dropped;
}

// Drops the excess over the limit: decisions for documents that are gone first, then the oldest, then
// by document and name; the survivors keep their relative order.
int evictDecisions(std::vector<HelperDecision>& decisions) {
  if (decisions.size() <= kMaxHelperDecisions) return 0;
  size_t excess = decisions.size() - kMaxHelperDecisions;
  // Each distinct document is examined only once. This keeps the comparator consistent across
  // comparisons and avoids calling stat repeatedly.
  std::map<std::string, bool> gone;
  for (const auto& d : decisions)
    if (!gone.count(d.Document)) gone[d.Document] = documentGone(d.Document);
  std::vector<size_t> rank(decisions.size());
  for (size_t i = 0; i < rank.size(); ++i) rank[i] = i;
  // Sorts indices, not the decisions themselves. Decisions for gone documents rank first, then the
  // rest by (DecidedAt, Document, Name). Example with limit 2: A (gone, t=5), B (t=1), C (t=3)
  // gives excess 1 and rank A, B, C, so A is dropped even though it is the newest.
  std::stable_sort(rank.begin(), rank.end(), [&](size_t a, size_t b) {
    const auto& x = decisions[a];
    const auto& y = decisions[b];
    bool gx = gone[x.Document], gy = gone[y.Document];
    if (gx != gy) return gx;
    return std::tie(x.DecidedAt, x.Document, x.Name) < std::tie(y.DecidedAt, y.Document, y.Name);
  });
  std::vector<bool> drop(decisions.size(), false);
  // Only the first `excess` ranked indices are marked. The copy below walks the original indices,
  // so survivors keep their relative order.
  for (size_t i = 0; i < excess; ++i) drop[rank[i]] = true;
  std::vector<HelperDecision> kept;
  kept.reserve(kMaxHelperDecisions);
  for (size_t i = 0; i < decisions.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(decisions[i]));
  decisions = std::move(kept);
  return static_cast<int>(excess);
}

// Drops decisions with an invalid name, and allowed ones with no program. Denied decisions have
// Program cleared. For a repeated (Document, Name), the later entry replaces the kept one only if
// its DecidedAt is strictly newer; on a tie the first stays. Every repeat counts as one drop, as
// does each eviction.
int normalizeDecisions(std::vector<HelperDecision>& decisions) {
  int dropped = 0;
  std::map<std::pair<std::string, std::string>, size_t> where;
  std::vector<HelperDecision> kept;
  for (auto& d : decisions) {
    if (!validHelperName(d.Name) || (d.Allowed && d.Program.empty())) {
      ++dropped;
      continue;
    }
    if (!d.Allowed) d.Program.clear();
    // The stored index stays valid because `kept` only grows by push_back and is never reordered
    // inside this loop.
    auto [it, fresh] = where.try_emplace({d.Document, d.Name}, kept.size());
    if (!fresh) {
      ++dropped;
      if (d.DecidedAt > kept[it->second].DecidedAt) kept[it->second] = std::move(d);
      continue;
    }
    kept.push_back(std::move(d));
  }
  dropped += evictDecisions(kept);
  sortDecisions(kept);
  decisions = std::move(kept);
  return dropped;
}

}  // namespace

DroppedCounts normalizeHelpers(std::vector<HelperProgram>& programs, std::vector<HelperDecision>& decisions) {
  // Decisions are not checked against the program IDs here. An allowed decision may therefore name
  // a program that no longer exists; ResolveHelper handles that case.
  return DroppedCounts{normalizePrograms(programs), normalizeDecisions(decisions)};
}

}  // namespace internal

namespace {

const HelperProgram* findProgram(const std::vector<HelperProgram>& programs, const std::string& id) {
  for (const auto& p : programs)
    if (p.ID == id) return &p;
  return nullptr;
}

// 16 random bytes as 32 lower-case hexadecimal digits, drawn again on the (unlikely) clash with an
// existing program.
util::Result<std::string> newHelperProgramID(const std::vector<HelperProgram>& programs) {
  // Redraws until the ID is unused. The loop ends with an error only when randomBytes fails.
  for (;;) {
    auto bytes = util::randomBytes(16);
    if (!bytes) return util::fail(util::wrap("cannot generate helper program id", bytes.error()));
    std::string id = util::hexLower(*bytes);
    if (!findProgram(programs, id)) return id;
  }
}

}  // namespace

// The name and the capacity are checked before an ID is drawn, so a failure changes nothing. The
// path is stored without any check, and AnyDocument starts false.
util::Result<HelperProgram> Config::AddHelperProgram(const std::string& name, const std::string& path) {
  std::lock_guard lock(mu_);
  if (!validHelperName(name)) return util::fail("invalid helper name", util::ErrorKind::Invalid);
  if (helperPrograms_.size() >= kMaxHelperPrograms) return util::fail("helper program registry is full");
  auto id = newHelperProgramID(helperPrograms_);
  if (!id) return util::fail(id.error());
  // Strictly after every existing program, even within one clock tick (saturating at the type's end so
  // a file carrying the largest possible time cannot overflow it).
  int64_t addedAt = util::unixNanos(util::now());
  // One pass is enough to end above every AddedAt. Example: now=100 with existing 100 and 150
  // gives 101, then 151.
  for (const auto& p : helperPrograms_)
    if (p.AddedAt >= addedAt)
      addedAt = p.AddedAt == std::numeric_limits<int64_t>::max() ? p.AddedAt : p.AddedAt + 1;
  HelperProgram program{std::move(*id), name, path, false, addedAt};
  helperPrograms_.push_back(program);
  internal::sortPrograms(helperPrograms_);
  return program;
}

// Reinserts a program with its own ID and AddedAt. Returns false with no change when the ID is
// empty, the name is invalid, the registry is full, or the ID is already taken.
bool Config::RestoreHelperProgram(const HelperProgram& program) {
  std::lock_guard lock(mu_);
  if (program.ID.empty() || !validHelperName(program.Name) || helperPrograms_.size() >= kMaxHelperPrograms ||
      findProgram(helperPrograms_, program.ID))
    return false;
  helperPrograms_.push_back(program);
  internal::sortPrograms(helperPrograms_);
  return true;
}

std::optional<HelperProgram> Config::RemoveHelperProgram(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(helperPrograms_.begin(), helperPrograms_.end(),
                         [&](const HelperProgram& p) { return p.ID == id; });
  if (it == helperPrograms_.end()) return std::nullopt;
  HelperProgram removed = std::move(*it);
  // Erasing keeps the remaining programs in sorted order. Decisions that name this program are
  // left in place; ForgetHelperProgramDecisions removes them separately.
  helperPrograms_.erase(it);
  return removed;
}

std::optional<bool> Config::SetHelperAnyDocument(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  for (auto& p : helperPrograms_)
    if (p.ID == id) return std::exchange(p.AnyDocument, on);
  return std::nullopt;
}

std::vector<HelperProgram> Config::HelperProgramList() const {
  std::lock_guard lock(mu_);
  return helperPrograms_;
}

std::optional<HelperProgram> Config::LookupHelperProgram(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (const auto* p = findProgram(helperPrograms_, id)) return *p;
  return std::nullopt;
}

// A denial always stores an empty program, whatever programID was passed. An allowance needs a
// registered program. An existing (document, name) pair is updated in place and its previous state
// returned. The full-registry check only blocks new pairs, never updates.
util::Result<Config::DecideOutcome> Config::DecideHelper(const std::string& document, const std::string& name,
                                                         const std::string& programID, bool allowed,
                                                         int64_t decidedAt) {
  std::lock_guard lock(mu_);
  if (!validHelperName(name)) return util::fail("invalid helper name", util::ErrorKind::Invalid);
  std::string program = allowed ? programID : std::string();
  if (allowed && !findProgram(helperPrograms_, program))
    return util::fail(fmt::format("helper program {} is not registered", util::quote(program)),
                      util::ErrorKind::NotExist);
  for (auto& d : helperDecisions_) {
    if (d.Document != document || d.Name != name) continue;
    HelperDecision previous = d;
    d.Program = std::move(program);
    d.Allowed = allowed;
    d.DecidedAt = decidedAt;
    // DecidedAt may have changed, so the list is re-sorted to keep its order.
    internal::sortDecisions(helperDecisions_);
    return DecideOutcome{std::move(previous)};
  }
  if (helperDecisions_.size() >= kMaxHelperDecisions) return util::fail("helper decision registry is full");
  helperDecisions_.push_back(HelperDecision{document, name, std::move(program), allowed, decidedAt});
  internal::sortDecisions(helperDecisions_);
  return DecideOutcome{};
}

// Entries that fail a check are skipped silently and are not counted. Unlike DecideHelper, the
// named program need not be registered. Sorting happens once, after all insertions.
int Config::RestoreHelperDecisions(const std::vector<HelperDecision>& list) {
  std::lock_guard lock(mu_);
  int restored = 0;
  for (const auto& d : list) {
    if (helperDecisions_.size() >= kMaxHelperDecisions || !validHelperName(d.Name) ||
        d.Allowed == d.Program.empty())
      continue;
    bool exists = std::any_of(helperDecisions_.begin(), helperDecisions_.end(), [&](const HelperDecision& e) {
      return e.Document == d.Document && e.Name == d.Name;
    });
    if (exists) continue;
    helperDecisions_.push_back(d);
    ++restored;
  }
  internal::sortDecisions(helperDecisions_);
  return restored;
}

std::optional<HelperDecision> Config::ForgetHelperDecision(const std::string& document,
                                                           const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(helperDecisions_.begin(), helperDecisions_.end(),
                         [&](const HelperDecision& d) { return d.Document == document && d.Name == name; });
  if (it == helperDecisions_.end()) return std::nullopt;
  HelperDecision removed = std::move(*it);
  helperDecisions_.erase(it);
  return removed;
}

std::vector<HelperDecision> Config::ForgetHelperProgramDecisions(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<HelperDecision> removed, kept;
  // Partitioning preserves order, so both the kept list and the returned list stay sorted.
  for (auto& d : helperDecisions_) (d.Program == id ? removed : kept).push_back(std::move(d));
  helperDecisions_ = std::move(kept);
  return removed;
}

std::vector<HelperDecision> Config::HelperDecisionList() const {
  std::lock_guard lock(mu_);
  return helperDecisions_;
}

// A decision for the pair takes precedence. A denial returns with no program, and an allowance
// returns its program if that program is still registered. Otherwise the name rules apply: first a
// program with this name and AnyDocument set, then any program with this name (first two fields
// false), else a default Resolution.
Config::Resolution Config::ResolveHelper(const std::string& document, const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& d : helperDecisions_) {
    if (d.Document != document || d.Name != name) continue;
    if (!d.Allowed) return Resolution{true, false, std::nullopt, true};
    if (const auto* p = findProgram(helperPrograms_, d.Program)) return Resolution{true, true, *p, true};
    // The load-time cleanup and the add and restore paths keep at most one decision per pair, so
    // no later match needs to be checked.
    break;  // its program is gone: fall through to the name-based rules
  }
  // Programs are sorted by AddedAt, so when several share a name, the earliest-added matching one
  // wins.
  for (const auto& p : helperPrograms_)
    if (p.Name == name && p.AnyDocument) return Resolution{true, true, p, true};
  for (const auto& p : helperPrograms_)
    if (p.Name == name) return Resolution{false, false, p, true};
  return Resolution{};
}

}  // namespace config
