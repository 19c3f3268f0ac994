// Applies extraction rules to pages for the data API's differential test. Reads a JSON file holding
// an array of {"page": markup, "rules": rules text} and prints one JSON line per case: {"ok": result}
// or {"error": kind, "text": message}.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dataapi/extract.hpp"
#include "dataapi/rules.hpp"
#include "html/document.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace {

const char* kindName(dataapi::ErrorKind k) {
  switch (k) {
    case dataapi::ErrorKind::RulesParse: return "rules";
    case dataapi::ErrorKind::Selector: return "selector";
    case dataapi::ErrorKind::UnsupportedSelector: return "unsupported";
    case dataapi::ErrorKind::MaxRuleDepth: return "depth";
    default: return "other";
  }
}

std::string errorLine(const dataapi::Error& e) {
  std::string out = "{\"error\":\"";
  out += kindName(e.kind());
  out += "\",\"text\":";
  util::appendJsonString(out, e.text(), false);
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dataapi_dump CASES.json\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto cases = util::parseJson(ss.str());
  if (!cases || !cases->isArray()) {
    std::fprintf(stderr, "cannot read cases: %s\n", cases ? "not an array" : cases.error().text().c_str());
    return 2;
  }
  for (const auto& c : cases->items) {
    const auto* page = c.find("page");
    const auto* rulesText = c.find("rules");
    if (!page || !rulesText) return 2;
    auto doc = html::ParseBytes(page->text);
    if (!doc) {
      std::cout << "{\"error\":\"parse\"}\n";
      continue;
    }
    auto rules = dataapi::ParseRelaxed(rulesText->text);
    if (!rules) {
      std::cout << errorLine(rules.error()) << "\n";
      continue;
    }
    std::vector<std::string> path;
    auto v = dataapi::extractAt(*doc, doc->root(), *rules, 0, path);
    if (!v) {
      std::cout << errorLine(v.error()) << "\n";
      continue;
    }
    std::cout << "{\"ok\":" << dataapi::Marshal(*v).value() << "}\n";
  }
  return 0;
}
