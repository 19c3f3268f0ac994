// A selector and a page of any bytes (split at the first line feed) through the selector gate and the
// matcher. Besides never crashing or hanging, every failure must be one of the selector-failure kinds,
// and matching must return elements below the root, in document order, each once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dataapi/extract.hpp"
#include "dataapi/selector.hpp"
#include "html/document.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "selector property violated: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kDefaultPage =
    "<ul id=a class='x y'><li title=one>1</li><li lang=en-GB>2 <b>b</b></li></ul>"
    "<form><input type=checkbox checked><select><option>o</option><option selected>p</option></select></form>"
    "<div><p>t</p><p rel=nofollow>u</p><span>v</span></div><table><tr><td>c</td></tr></table>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view sel = in.substr(0, nl);
  std::string_view page = nl == std::string_view::npos ? kDefaultPage : in.substr(nl + 1);
  auto compiled = dataapi::compileSelector(sel);
  if (!compiled) {
    check(compiled.error().isSelectorFailure(), "compile failure is a selector failure");
    return 0;
  }
  auto doc = html::ParseBytes(page);
  if (!doc) return 0;
  auto matched = compiled->match(doc->root());
  if (!matched) {
    check(matched.error().kind() == dataapi::ErrorKind::UnsupportedSelector, "match failure is a refusal");
    return 0;
  }
  // Document order and uniqueness: walk the tree once and compare positions.
  std::unordered_set<const html::Node*> seen;
  const html::Node* n = doc->root()->firstChild();
  size_t next = 0;
  while (n) {
    if (next < matched->size() && (*matched)[next] == n) ++next;
    if (n->firstChild()) {
      n = n->firstChild();
      continue;
    }
    while (n && !n->next()) n = n->parent();
    if (n) n = n->next();
  }
  check(next == matched->size(), "matches are elements of the tree in document order");
  for (const auto* m : *matched) check(seen.insert(m).second && m->isElement(), "each match once, elements only");
  // The same selector through the extraction entry point must agree on success.
  auto found = dataapi::Find(doc->root(), sel, true);
  check(found.has_value(), "Find succeeds where match did");
  return 0;
}
