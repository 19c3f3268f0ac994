// Path comparisons shared by the whole program. All of them follow one process-wide letter-case rule:
// whether the file system of the user's home folder ignores letter case, probed once on first use.
// The separator is '/'. Letter case is folded for ASCII letters only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace session {

// True when path comparisons ignore letter case. The first call probes the home folder (safe for
// concurrent first callers); the answer is then fixed for the life of the process.
bool caseIgnored();

// The probe itself, against a given folder: creates `.ferncast-CaseProbe-<digits>` there, looks the
// name up with every ASCII letter's case swapped, and removes the probe file on every way out. Any
// failure answers true (ignore case).
bool probeCaseIgnored(const std::string& home);

// Test-only: nullopt returns to the probed rule; true or false forces the rule.
void forceCaseRuleForTesting(std::optional<bool> ignoreCase);

// True when the cleaned `path` equals the cleaned `root` or lies below it.
bool EqualOrUnder(std::string_view path, std::string_view root);

// When `path` lies strictly inside `home` (both cleaned first): `path` with its home prefix spelled as
// `home` spells it. `home` itself is not inside `home`.
std::optional<std::string> ContainWithinHome(std::string_view home, std::string_view path);

// Equality of two path elements.
bool SamePathComponent(std::string_view a, std::string_view b);

// True when `path` relative to `home` cannot be computed or has an element beginning with '.'. A path
// outside `home` (relative form beginning "..") and `home` itself (relative form ".") count as hidden.
bool HasHiddenComponent(std::string_view home, std::string_view path);

// `path` relative to `base` (both cleaned), elements compared under the letter-case rule, with ".."
// for every element of `base` that `path` does not share; "." when they are equal. Nullopt when one
// is absolute and the other not, or `base` has a leading ".." that `path` does not match.
std::optional<std::string> relativePath(std::string_view base, std::string_view path);

}  // namespace session
