/*
 * Header keeps its fields as name/value pairs in the order they were added and scans them
 * linearly. Every lookup compares names with ASCII case folding, so "content-type" finds
 * "Content-Type". get, find and has return the first match, and values returns every match.
 */
#include "http/header.hpp"

#include "util/text.hpp"

namespace http {

std::string Header::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

const std::string* Header::find(std::string_view name) const {
  for (auto& f : fields_)
    if (util::asciiEqualFold(f.first, name)) return &f.second;
  return nullptr;
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& f : fields_)
    if (util::asciiEqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool Header::has(std::string_view name) const { return find(name) != nullptr; }

// The first matching field is overwritten in place and later matches are erased. The field is
// appended only if nothing matched. For example, [A:1, B:2, a:3] with set("a","x") gives [A:x,
// B:2], and the first stored spelling of the name is kept.
void Header::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!util::asciiEqualFold(it->first, name)) {
      ++it;
      continue;
    }
    if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return util::asciiEqualFold(f.first, name); });
}

}  // namespace http
