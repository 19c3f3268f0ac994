#include <gtest/gtest.h>

#include <string>

#include "html/document.hpp"

using namespace html;

namespace {

Document parse(std::string_view bytes) {
  auto doc = ParseBytes(bytes);
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

// The first element called `name` in document order (template contents are not searched).
const Node* find(const Node* n, std::string_view name) {
  for (const Node* c = n->firstChild(); c; c = c->next()) {
    if (c->isElement() && c->name() == name) return c;
    if (const Node* f = find(c, name)) return f;
  }
  return nullptr;
}

const Node* body(const Document& doc) { return find(doc.root(), "body"); }

TEST(Serialize, EdgeCases) {
  struct Case {
    const char* input;
    const char* element;  // first element with this name
    bool outer;
    const char* want;
  };
  const Case cases[] = {
      {"<p>a &amp; b&nbsp;c</p>", "p", false, "a &amp; b&nbsp;c"},
      {"<p>a &amp; b&nbsp;c</p>", "p", true, "<p>a &amp; b&nbsp;c</p>"},
      {"<input type=checkbox checked>", "input", true, "<input type=\"checkbox\" checked=\"\">"},
      {"<script>if (a < b) x();</script>", "script", false, "if (a < b) x();"},
      {"<div title='say \"hi\"'>", "div", true, "<div title=\"say &quot;hi&quot;\"></div>"},
      {"<template><p>x</p></template>", "template", false, "<p>x</p>"},
      {"<template><p>x</p></template>", "template", true, "<template><p>x</p></template>"},
      {"<svg><source/></svg>", "svg", true, "<svg><source></source></svg>"},
      {"<p><!-- c --></p>", "p", false, "<!-- c -->"},
      // Attribute values keep < and >; text escapes them; U+00A0 both ways.
      {"<p title='<a> & \xC2\xA0'>1 < 2 > 0</p>", "p", true,
       "<p title=\"<a> &amp; &nbsp;\">1 &lt; 2 &gt; 0</p>"},
      // Raw-text elements print their text as is, including the entity-like bytes.
      {"<style>a > b { content: '&amp;' }</style>", "style", true, "<style>a > b { content: '&amp;' }</style>"},
      {"<noscript><p>&lt;</p></noscript>", "noscript", false, "<p>&lt;</p>"},
      {"<textarea>a<b>&amp;</textarea>", "textarea", false, "a&lt;b&gt;&amp;"},
      // Foreign names and namespaced attributes as the parser stored them.
      {"<svg viewbox='0 0 1 1'><foreignobject xlink:href=x>t</foreignobject></svg>", "svg", true,
       "<svg viewBox=\"0 0 1 1\"><foreignObject xlink:href=\"x\">t</foreignObject></svg>"},
      {"<math definitionurl=u><mi>x</mi></math>", "math", true, "<math definitionURL=\"u\"><mi>x</mi></math>"},
      // Void elements have no end tag; the first newline of pre is gone after parsing, nothing re-adds it.
      {"<div><br><img src=a><hr></div>", "div", false, "<br><img src=\"a\"><hr>"},
      {"<pre>\n\nx</pre>", "pre", true, "<pre>\nx</pre>"},
  };
  for (const Case& c : cases) {
    Document doc = parse(c.input);
    const Node* n = find(doc.root(), c.element);
    ASSERT_NE(n, nullptr) << c.input;
    EXPECT_EQ(c.outer ? outerHTML(&doc, n) : innerHTML(&doc, n), c.want) << c.input;
  }
}

TEST(Serialize, DocumentAndDoctype) {
  Document doc = parse("<!DOCTYPE html><!-- c --><p>x");
  std::string out;
  renderNode(&doc, out, doc.root(), false);
  EXPECT_EQ(out, "<!DOCTYPE html><!-- c --><html><head></head><body><p>x</p></body></html>");
  // Only the name of a doctype is printed.
  Document legacy = parse("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"x.dtd\">");
  EXPECT_EQ(outerHTML(&legacy, legacy.root()->firstChild()), "<!DOCTYPE html>");
}

TEST(Serialize, RawTextAncestors) {
  // Text inside a raw-text element prints raw also when printed on its own or from a descendant.
  Document doc = parse("<script>a<b</script>");
  const Node* script = find(doc.root(), "script");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(outerHTML(&doc, script->firstChild()), "a<b");
  EXPECT_EQ(innerHTML(&doc, script), "a<b");
  // A comment or element built inside one by hand prints its text raw too.
  Tree tree;
  Node* style = tree.make(NodeType::Element);
  tree.setName(style, "noembed");
  Node* inner = tree.make(NodeType::Element);
  tree.setName(inner, "span");
  Node* text = tree.make(NodeType::Text);
  tree.setData(text, "<&>");
  Tree::appendChild(tree.root(), style);
  Tree::appendChild(style, inner);
  Tree::appendChild(inner, text);
  EXPECT_EQ(innerHTML(nullptr, inner), "<&>");
  EXPECT_EQ(outerHTML(nullptr, inner), "<span><&></span>");
  EXPECT_EQ(outerHTML(nullptr, style), "<noembed><span><&></span></noembed>");
}

TEST(Serialize, Escaping) {
  struct Case {
    std::string in, text, attr;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"&<>\"'", "&amp;&lt;&gt;\"'", "&amp;<>&quot;'"},
      {"\xC2\xA0\xC2\xA0", "&nbsp;&nbsp;", "&nbsp;&nbsp;"},
      {"\xC2\xA9 \xC2", "\xC2\xA9 \xC2", "\xC2\xA9 \xC2"},  // other U+00xx and a cut sequence unchanged
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeText(c.in), c.text) << c.in;
    EXPECT_EQ(escapeAttribute(c.in), c.attr) << c.in;
  }
}

TEST(Serialize, TemplatesWithAndWithoutDocument) {
  Document doc = parse("<template><p>x</p></template><template></template>");
  const Node* t = find(doc.root(), "template");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->firstChild(), nullptr);  // detached: selectors and text extraction do not see it
  EXPECT_EQ(find(doc.root(), "p"), nullptr);
  EXPECT_EQ(doc.templateContent.size(), 1u);  // the empty template has no entry
  EXPECT_EQ(innerHTML(&doc, t), "<p>x</p>");
  EXPECT_EQ(innerHTML(nullptr, t), "");  // without the document there is nothing to print

  // Without detaching, templates print from their attached children.
  Tree tree = parseDocument("<template><i>y</i></template>");
  const Node* attached = find(tree.root(), "template");
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(outerHTML(nullptr, attached), "<template><i>y</i></template>");
}

TEST(Serialize, DeepTreesDoNotExhaustTheStack) {
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "<div>";
  input += "x";
  Document doc = parse(input);
  std::string out;
  renderNode(&doc, out, doc.root(), false);
  EXPECT_EQ(out.size(), std::string("<html><head></head><body>x</body></html>").size() + 100000 * 11);
  const Node* deepest = body(doc);
  while (deepest->lastChild() && deepest->lastChild()->isElement()) deepest = deepest->lastChild();
  EXPECT_EQ(innerHTML(&doc, deepest), "x");
}

}  // namespace
