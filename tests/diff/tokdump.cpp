// Prints the tokens of each file named on the command line as JSON lines, in the form the
// differential test's reference script prints: a {"file":...} line, one line per token with adjacent
// character tokens merged, then the sorted parse error codes. Tokenizes as a context-free fragment.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_json.hpp"
#include "html/tokenizer.hpp"

namespace {

using diffdump::jsonString;

// null marks a field the token does not carry, which keeps it apart from an empty string.
void optString(std::string& out, bool has, std::string_view s) {
  if (has)
    jsonString(out, s);
  else
    out += "null";
}

}  // namespace

int main(int argc, char** argv) {
  // All output collects in one string and is written once at the end, so a file that cannot be
  // opened makes the program exit with 2 before anything is printed.
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();

    std::vector<std::string> errors;
    html::Options opt;
    opt.fragmentSwitches = true;
    // Error codes are gathered through the callback while tokenizing and sorted afterwards, so the
    // order in which they are reported cannot cause a mismatch.
    opt.onError = [&](html::ParseError e) { errors.emplace_back(html::parseErrorCode(e)); };
    html::Tokenizer tok(bytes, opt);

    out += "{\"file\":";
    std::string name = argv[i];
    // Only the part after the last '/' is printed; without a slash, npos + 1 wraps to 0 and the
    // whole name stays.
    jsonString(out, name.substr(name.find_last_of('/') + 1));
    out += "}\n";
    // Character tokens accumulate here and are flushed as one chars line before the next token of
    // any other kind, so how the tokenizer splits a run of text does not show in the output.
    std::string text;
    for (;;) {
      const html::Token& t = tok.next();
      if (t.kind == html::TokenKind::Character) {
        text += t.data;
        continue;
      }
      if (!text.empty()) {
        out += "{\"t\":\"chars\",\"data\":";
        jsonString(out, text);
        out += "}\n";
        text.clear();
      }
      switch (t.kind) {
        case html::TokenKind::Doctype:
          out += "{\"t\":\"doctype\",\"name\":";
          optString(out, t.hasName, t.name);
          out += ",\"public\":";
          optString(out, t.hasPublicId, t.publicId);
          out += ",\"system\":";
          optString(out, t.hasSystemId, t.systemId);
          out += t.forceQuirks ? ",\"quirks\":true}\n" : ",\"quirks\":false}\n";
          break;
        case html::TokenKind::StartTag:
          out += "{\"t\":\"start\",\"name\":";
          jsonString(out, t.name);
          out += ",\"attrs\":[";
          for (size_t k = 0; k < t.attributes.size(); ++k) {
            if (k) out += ",";
            out += "[";
            jsonString(out, t.attributes[k].name);
            out += ",";
            jsonString(out, t.attributes[k].value);
            out += "]";
          }
          out += t.selfClosing ? "],\"self\":true}\n" : "],\"self\":false}\n";
          break;
        case html::TokenKind::EndTag:
          out += "{\"t\":\"end\",\"name\":";
          jsonString(out, t.name);
          out += "}\n";
          break;
        case html::TokenKind::Comment:
          out += "{\"t\":\"comment\",\"data\":";
          jsonString(out, t.data);
          out += "}\n";
          break;
        // Character tokens were handled above, and end of file is written after the loop together
        // with the errors.
        case html::TokenKind::Character:
        case html::TokenKind::EndOfFile:
          break;
      }
      // The break comes after the flush, so trailing text is written before the eof line.
      if (t.kind == html::TokenKind::EndOfFile) break;
    }
    std::sort(errors.begin(), errors.end());
    out += "{\"t\":\"eof\",\"errors\":[";
    for (size_t k = 0; k < errors.size(); ++k) {
      if (k) out += ",";
      jsonString(out, errors[k]);
    }
    out += "]}\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
