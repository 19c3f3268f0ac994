// Pieces of the tokenizer that are tested on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace html::detail {

// The input as the tokenizer reads it: a leading UTF-8 byte order mark dropped, each maximal invalid
// UTF-8 subpart replaced by U+FFFD, CR LF and lone CR turned into LF. Returns `in` itself (minus the
// mark) when nothing else needs changing, otherwise the result written into `storage`.
std::string_view normalizeInput(std::string_view in, std::string& storage);

struct EntityMatch {
  size_t length = 0;        // characters of the name matched, ";" included when it is part of it; 0: none
  std::string_view value;   // the replacement as UTF-8
};

// The longest named character reference at the start of [p, end) (the text after "&").
EntityMatch matchNamedReference(const char* p, const char* end);

// Number of entries in the named character reference table.
size_t namedReferenceCount();

}  // namespace html::detail
