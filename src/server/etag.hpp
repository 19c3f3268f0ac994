// Entity tags of documents and the conditional-request tests built on them.
#pragma once

#include <string>
#include <string_view>

namespace server {

// The first 16 hexadecimal digits of the content's SHA-256, unquoted.
std::string Etag(std::string_view content);

// `If-Match` against the stored bytes: "*" matches any non-empty content; otherwise any listed tag
// (quoted or not, optionally "W/"-prefixed) equal to Etag(current).
bool IfMatchSatisfied(std::string_view header, std::string_view current);
// The same test given the stored bytes' tag and whether they are non-empty.
bool IfMatchSatisfiedByTag(std::string_view header, std::string_view currentTag, bool currentNonEmpty);

// `If-None-Match` against an asset's quoted tag: "*", the tag itself, or "W/" + the tag.
bool etagMatches(std::string_view header, std::string_view tag);

}  // namespace server
