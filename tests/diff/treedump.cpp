// Prints, for each file named on the command line, the document tree that ParseBytes builds, in the
// form the differential test's reference script prints for parse5: a {"file":...} line, one line per
// node ("|" and two spaces per depth, then the node), and a last line "=" followed by the JSON string
// of the whole document's markup as renderNode prints it. Template contents are printed under a
// "content" line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_json.hpp"
#include "html/document.hpp"

namespace {

using diffdump::jsonString;

void line(std::string& out, size_t depth) {
  out += '|';
  out.append(2 * depth, ' ');
}

void dump(std::string& out, const html::Document& doc, const html::Node* n, size_t depth);

void dumpChildren(std::string& out, const html::Document& doc, const html::Node* n, size_t depth) {
  for (const html::Node* c = n->firstChild(); c; c = c->next()) dump(out, doc, c, depth);
}

void dump(std::string& out, const html::Document& doc, const html::Node* n, size_t depth) {
  using html::NodeType;
  switch (n->type()) {
    case NodeType::Document: dumpChildren(out, doc, n, depth); return;
    case NodeType::Doctype:
      line(out, depth);
      out += "<!DOCTYPE ";
      out += n->name();
      out += ">\n";
      return;
    case NodeType::Comment:
      line(out, depth);
      out += "<!-- ";
      jsonString(out, n->data());
      out += " -->\n";
      return;
    case NodeType::Text:
      line(out, depth);
      jsonString(out, n->data());
      out += '\n';
      return;
    case NodeType::Element: {
      line(out, depth);
      out += '<';
      if (n->ns() == html::Namespace::SVG) out += "svg ";
      if (n->ns() == html::Namespace::MathML) out += "math ";
      out += n->name();
      out += ">\n";
      for (const html::Attr& a : n->attrs()) {
        line(out, depth + 1);
        if (a.nsId() != html::AttrNs::None) {
          out += a.ns();
          out += ':';
        }
        out += a.name();
        out += '=';
        jsonString(out, a.value());
        out += '\n';
      }
      auto it = doc.templateContent.find(n);
      if (it != doc.templateContent.end()) {
        line(out, depth + 1);
        out += "content\n";
        for (const html::Node* c : it->second) dump(out, doc, c, depth + 2);
      }
      dumpChildren(out, doc, n, depth + 1);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    auto doc = html::ParseBytes(bytes);
    if (!doc) {
      std::fprintf(stderr, "%s: %s\n", argv[i], doc.error().text().c_str());
      return 1;
    }
    out += "{\"file\":";
    std::string name = argv[i];
    jsonString(out, name.substr(name.find_last_of('/') + 1));
    out += "}\n";
    dump(out, *doc, doc->root(), 0);
    std::string markup;
    html::renderNode(&*doc, markup, doc->root(), false);
    out += '=';
    jsonString(out, markup);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
