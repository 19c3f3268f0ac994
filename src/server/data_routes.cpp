// The data API endpoints: GET /_/api/{path...} and ?data= on document requests. The document itself
// is found and read by the ordinary serving path (same path checks, read-access prompt and
// registrations); these functions decide the extraction mode and write the JSON answer.
#include "server/data_routes.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "dataapi/extract.hpp"
#include "dataapi/rules.hpp"
#include "htmlutil/htmlutil.hpp"
#include "server/paths.hpp"
#include "server/server.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace server {

namespace {

constexpr std::string_view kRulesExample = "?data={title:\"h1\",items:\".item\"}";

// Accepts both upper- and lower-case hex digits.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Why a query component does not decode: its first malformed escape.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The escape is well formed only when two hex digits follow the '%'.
    if (i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) continue;
    // At most three characters are quoted. For "a%zz" the report shows "%zz"; for a trailing "%4"
    // it shows "%4".
    return "invalid URL escape " + util::quote(s.substr(i, std::min<size_t>(3, s.size() - i)));
  }
  // This generic message is used when unescapeQuery rejects the text but every '%' is followed by
  // two hex digits.
  return "invalid URL escape";
}

struct DecodedQuery {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<std::string> firstError;
};

// Decodes every '&'-separated pair, going on past a bad one and keeping the first error.
DecodedQuery decodeQuery(std::string_view raw) {
  DecodedQuery q;
  auto note = [&](std::string e) {
    if (!q.firstError) q.firstError = std::move(e);
  };
  for (std::string_view piece : util::split(raw, '&')) {
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // A piece without '=' becomes a key with an empty value, so "data&x=1" produces ("data", "").
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto dk = http::unescapeQuery(k);
    if (!dk) {
      note(badEscape(k));
      continue;
    }
    auto dv = http::unescapeQuery(v);
    if (!dv) {
      note(badEscape(v));
      continue;
    }
    q.entries.emplace_back(std::move(*dk), std::move(*dv));
  }
  return q;
}

}  // namespace

// Checks only keys, so it can find a data parameter whose value failed to decode. For "data=%zz",
// decodeQuery drops the pair, but this function still returns true.
bool rawQueryHasDataKey(std::string_view rawQuery) {
  for (std::string_view piece : util::split(rawQuery, '&')) {
    if (piece.empty()) continue;
    auto key = http::unescapeQuery(piece.substr(0, piece.find('=')));
    if (key && *key == "data") return true;
  }
  return false;
}

// Only the last path component is examined, split on either slash kind, and its extension is taken
// from the last dot and compared case-insensitively. "Notes.HTML" and a bare ".ferncast" match;
// "a.html/readme" does not.
bool isExtractable(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = util::asciiLower(base.substr(dot));
  return ext == ".html" || ext == ".ferncast";
}

DataMode dataModeForQuery(http::ResponseWriter& w, const http::Request& r, std::string_view filePath) {
  DataMode out;
  if (r.rawQuery.empty()) return out;
  DecodedQuery q = decodeQuery(r.rawQuery);
  // Only the first decoded "data" entry is used.
  const std::string* data = nullptr;
  for (const auto& [k, v] : q.entries) {
    if (k == "data") {
      data = &v;
      break;
    }
  }
  // A query counts as a data request when a data pair decoded, or when decoding failed and the raw
  // query still holds a data key.
  bool isData = data || (q.firstError && rawQueryHasDataKey(r.rawQuery));
  if (!isData || !isExtractable(filePath)) return out;
  // Any decoding error rejects the whole request, even when the bad pair is not the data one and a
  // valid data value is present.
  if (q.firstError) {
    writeDataError(w, 400, "Invalid extraction rules", "Failed to parse extraction rules. Check your JSON syntax.",
                   "the query string could not be decoded: " + *q.firstError, kRulesExample);
    // handled tells the caller that a response has already been written.
    out.handled = true;
    return out;
  }
  // An empty value, such as "?data" or "?data=", is a missing-parameter error.
  if (data->empty()) {
    writeDataError(w, 400, "Missing data parameter", "Please provide extraction rules via ?data= parameter", {},
                   kRulesExample);
    out.handled = true;
    return out;
  }
  out.mode = kQueryRules;
  out.rules = *data;
  return out;
}

dataapi::Result<dataapi::Value> rulesFor(const html::Document& doc, int mode, std::string_view rulesText) {
  if (mode == kQueryRules) return dataapi::ParseRelaxed(rulesText);
  // In page mode, the rules come from the document's rules tag named "api". An error while
  // searching is passed through, and a missing tag becomes NoPageRules.
  auto tag = dataapi::FindRulesIn(doc, "api");
  if (!tag) return std::move(tag).error();
  if (!*tag) return dataapi::Error::noPageRules();
  return std::move((*tag)->Rules);
}

DataErrorAnswer mapDataError(const dataapi::Error& err, int mode) {
  using K = dataapi::ErrorKind;
  // Each mode maps only its own error kinds to 400 answers. Any other error, in either mode, falls
  // through to a generic 500.
  if (mode == kPageRules) {
    if (err.kind() == K::NoPageRules)
      return {400, "No api rules tag", "This page has no rules tag with data-rules-name~=\"api\".", {}, {}};
    if (err.kind() == K::UnknownRulesVersion) return {400, "Unsupported rules version", err.text(), {}, {}};
    if (err.kind() == K::RulesParse)
      return {400, "Malformed api rules tag", "The api rules tag body is not valid JSON.", err.text(), {}};
    if (err.isSelectorFailure()) return {400, "Invalid selector in api rules tag", err.text(), {}, {}};
  }
  if (mode == kQueryRules) {
    if (err.kind() == K::RulesParse)
      return {400, "Invalid extraction rules", "Failed to parse extraction rules. Check your JSON syntax.", err.text(),
              std::string(kRulesExample)};
    if (err.isSelectorFailure()) return {400, "Invalid CSS selector", "One or more CSS selectors are invalid", err.text(), {}};
  }
  return {500, "Extraction failed", "Failed to extract data from the site", {}, {}};
}

void dataHeaders(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
}

void writeDataError(http::ResponseWriter& w, int status, std::string_view error, std::string_view message,
                    std::string_view details, std::string_view example) {
  // The body is built fully before any header is set, so Content-Length can be given exactly.
  util::JsonWriter j(util::JsonOptions{"", false});
  j.beginObject().key("error").value(error).key("message").value(message);
  if (!details.empty()) j.key("details").value(details);
  if (!example.empty()) j.key("example").value(example);
  j.endObject();
  std::string body = j.take(false);
  dataHeaders(w);
  w.header().set("Content-Length", std::to_string(body.size()));
  // All headers are set before writeHeader sends the status. The write result is ignored.
  w.writeHeader(status);
  (void)w.write(body);
}

void Server::handleDataAPI(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.pathValue("path");
  // A path made only of slashes, such as "///", trims to empty and counts as missing.
  if (util::trimChars(path, "/").empty())
    return writeDataError(w, 400, "Missing path", "Request a file, for example /_/api/notes.ferncast.");
  if (!isExtractable(extractFilePath(path)))
    return writeDataError(w, 404, "Unsupported file type", "Only .html and .ferncast files publish a data API.");
  // Any ?data= on this route is ignored: the rules come from the page.
  serveFile(w, r, path, kPageRules, {});
}

void Server::writeExtracted(http::ResponseWriter& w, std::string bytes, int mode, const std::string& rulesText) {
  auto fail500 = [&] { writeDataError(w, 500, "Extraction failed", "Failed to extract data from the site"); };
  // Only 500 answers are logged, because client errors are already explained in the response body.
  auto answer = [&](const dataapi::Error& e) {
    DataErrorAnswer a = mapDataError(e, mode);
    if (a.status == 500) logger_->Printf("Data extraction failed: {}", e.text());
    writeDataError(w, a.status, a.error, a.message, a.details, a.example);
  };
  auto doc = html::ParseBytes(htmlutil::StripToken(std::move(bytes)));
  if (!doc) {
    logger_->Printf("Data extraction could not parse the document: {}", doc.error().text());
    return fail500();
  }
  auto rules = rulesFor(*doc, mode, rulesText);
  if (!rules) return answer(rules.error());
  std::vector<std::string> path;
  // Extraction starts at the document root with depth 0 and an empty path of keys.
  auto result = dataapi::extractAt(*doc, doc->root(), *rules, 0, path);
  if (!result) return answer(result.error());
  // A marshalling failure is logged and answered with a 500, like a document that fails to parse.
  auto json = dataapi::Marshal(*result);
  if (!json) {
    logger_->Printf("Data extraction could not marshal its result: {}", json.error().text());
    return fail500();
  }
  dataHeaders(w);
  w.header().set("Content-Length", std::to_string(json->size()));
  w.writeHeader(200);
  (void)w.write(*json);
}

}  // namespace server
