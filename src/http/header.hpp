// HTTP header fields: names compared without ASCII letter case, fields kept in the order they were
// added, a name may carry several values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  // The first value of `name`, or nullptr when absent. Valid until the header is changed.
  const std::string* find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every value of `name` by `value` (kept at the place of the first one).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
