// The data API's HTTP side: answers of `GET /_/api/{path}` (rules from the page's rules tag) and of
// document requests carrying `?data=` (rules from the query). Extraction modes passed along the
// serving path: 0 = serve normally, 1 = query rules, 2 = page rules.
#pragma once

#include <string>
#include <string_view>

#include "dataapi/errors.hpp"
#include "dataapi/value.hpp"
#include "html/document.hpp"
#include "http/http.hpp"

namespace server {

inline constexpr int kServeNormally = 0;
inline constexpr int kQueryRules = 1;
inline constexpr int kPageRules = 2;

struct DataMode {
  int mode = kServeNormally;
  std::string rules;     // the ?data= text in mode 1
  bool handled = false;  // an error answer has been written
};

// Whether a plain document request asks for extraction by its query, for the file part `filePath`
// of its path. Malformed extraction requests are answered here (handled).
DataMode dataModeForQuery(http::ResponseWriter& w, const http::Request& r, std::string_view filePath);
// Some '&'-separated piece of the raw query decodes, up to its first '=', to exactly "data".
bool rawQueryHasDataKey(std::string_view rawQuery);
// The extension after the last '.' of the last path element is .html or .ferncast (any letter case).
bool isExtractable(std::string_view path);

// The rules of a request: parsed from the query text (mode 1) or read from the page's rules tag
// (mode 2; a page without one gives the no-page-rules error).
dataapi::Result<dataapi::Value> rulesFor(const html::Document& doc, int mode, std::string_view rulesText);

struct DataErrorAnswer {
  int status = 500;
  std::string error, message, details, example;
};
DataErrorAnswer mapDataError(const dataapi::Error& err, int mode);

// Content-Type JSON (UTF-8), Cache-Control no-store, X-Content-Type-Options nosniff.
void dataHeaders(http::ResponseWriter& w);
// {"error", "message", "details" (when not empty), "example" (when not empty)} as compact JSON.
void writeDataError(http::ResponseWriter& w, int status, std::string_view error, std::string_view message,
                    std::string_view details = {}, std::string_view example = {});

}  // namespace server
