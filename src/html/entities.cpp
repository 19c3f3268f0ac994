// Named character references: a table sorted by name and a longest-prefix walk over it.
#include <algorithm>
#include <array>
#include <string_view>

#include "html/internal.hpp"

namespace html::detail {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#include "html/entities_table.inc"
};

constexpr bool sortedByName() {
  for (size_t i = 1; i < std::size(kEntities); ++i)
    if (!(kEntities[i - 1].name < kEntities[i].name)) return false;
  return true;
}
static_assert(sortedByName(), "the entity table must be sorted by name");

// The byte at position k of an entry's name, or -1 when the name is only k long. Within a range of
// entries sharing their first k bytes this key does not decrease, so the range narrows by binary search.
inline int keyAt(const Entity& e, size_t k) {
  return e.name.size() > k ? static_cast<unsigned char>(e.name[k]) : -1;
}

}  // namespace

EntityMatch matchNamedReference(const char* p, const char* end) {
  EntityMatch best;
  const Entity* lo = std::begin(kEntities);
  const Entity* hi = std::end(kEntities);
  for (size_t k = 0; p + k < end; ++k) {
    int c = static_cast<unsigned char>(p[k]);
    lo = std::lower_bound(lo, hi, c, [k](const Entity& e, int v) { return keyAt(e, k) < v; });
    hi = std::upper_bound(lo, hi, c, [k](int v, const Entity& e) { return v < keyAt(e, k); });
    if (lo == hi) break;
    // The shortest name of the range sorts first; it is a full match when it ends here.
    if (lo->name.size() == k + 1) {
      best.length = k + 1;
      best.value = lo->value;
    }
  }
  return best;
}

size_t namedReferenceCount() { return std::size(kEntities); }

}  // namespace html::detail
