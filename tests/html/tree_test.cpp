#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "html/document.hpp"

using namespace html;

namespace {

std::string render(const Document& doc) {
  std::string out;
  renderNode(&doc, out, doc.root(), false);
  return out;
}

std::string parseAndRender(std::string_view input) {
  auto doc = ParseBytes(input);
  EXPECT_TRUE(doc.has_value());
  return render(*doc);
}

const Node* find(const Node* n, std::string_view name) {
  for (const Node* c = n->firstChild(); c; c = c->next()) {
    if (c->isElement() && c->name() == name) return c;
    if (const Node* f = find(c, name)) return f;
  }
  return nullptr;
}

// The whole document's markup for a table of inputs: each row is one tree-construction rule.
TEST(TreeBuilder, Documents) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", "<html><head></head><body></body></html>"},
      {"x", "<html><head></head><body>x</body></html>"},
      {"<!DOCTYPE html><title>t</title>x", "<!DOCTYPE html><html><head><title>t</title></head><body>x</body></html>"},
      // Scripting on: noscript content in the head is text, so the meta after it stays in the head.
      {"<head><noscript><style>a{}</style></noscript><meta name=a></head>",
       "<html><head><noscript><style>a{}</style></noscript><meta name=\"a\"></head><body></body></html>"},
      // Mis-nested formatting: the adoption agency.
      {"<p>1<b>2<i>3</b>4</i>5</p>", "<html><head></head><body><p>1<b>2<i>3</i></b><i>4</i>5</p></body></html>"},
      {"<b>1<p>2</b>3</p>", "<html><head></head><body><b>1</b><p><b>2</b>3</p></body></html>"},
      {"<a>1<a>2</a>3</a>", "<html><head></head><body><a>1</a><a>2</a>3</body></html>"},
      // Noah's Ark: at most three identical entries are re-created.
      {"<p><b><b><b><b>x</p>y",
       "<html><head></head><body><p><b><b><b><b>x</b></b></b></b></p><b><b><b>y</b></b></b></body></html>"},
      // Foster parenting and implied table parts.
      {"<table>a<tr><td>b</td>c</tr></table>",
       "<html><head></head><body>ac<table><tbody><tr><td>b</td></tr></tbody></table></body></html>"},
      {"<table> <tr> </table>",
       "<html><head></head><body><table> <tbody><tr> </tr></tbody></table></body></html>"},
      // Quirks mode keeps a table inside a paragraph; a standard doctype closes the paragraph.
      {"<p><table></table>", "<html><head></head><body><p><table></table></p></body></html>"},
      {"<!DOCTYPE html><p><table></table>",
       "<!DOCTYPE html><html><head></head><body><p></p><table></table></body></html>"},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\"><p><table></table>",
       "<!DOCTYPE html><html><head></head><body><p><table></table></p></body></html>"},
      // p inside button: the button bounds the paragraph.
      {"<p><button><p>x</button>y", "<html><head></head><body><p><button><p>x</p></button>y</p></body></html>"},
      // select, option, optgroup.
      {"<select><option>1<optgroup><option>2</select>",
       "<html><head></head><body><select><option>1</option><optgroup><option>2</option></optgroup></select></body>"
       "</html>"},
      // Frameset replaces a body that has only whitespace.
      {"<frameset><frame></frameset>", "<html><head></head><frameset><frame></frameset></html>"},
      // Foreign content: case adjustments and break-out.
      {"<svg><clippath/><foreignobject><p>x</p></foreignobject><p>y",
       "<html><head></head><body><svg><clipPath></clipPath><foreignObject><p>x</p></foreignObject></svg><p>y</p>"
       "</body></html>"},
      // Custom elements close like any other element.
      {"<x-a><p>1<x-b>2</p>3</x-a>4", "<html><head></head><body><x-a><p>1<x-b>2</x-b></p>3</x-a>4</body></html>"},
      // search is special: it is the furthest block of the adoption agency.
      {"<b><search>x</b>y", "<html><head></head><body><b></b><search><b>x</b>y</search></body></html>"},
      // Text merges into one node across character references and skipped tags.
      {"a&amp;<tbody>b", "<html><head></head><body>a&amp;b</body></html>"},
      // Comments and doctypes in document order; after </html>, comments go to the document.
      {"<!-- a --><!DOCTYPE html><html></html><!-- b -->",
       "<!-- a --><!DOCTYPE html><html><head></head><body></body></html><!-- b -->"},
      {"<plaintext></plaintext><b>", "<html><head></head><body><plaintext></plaintext><b></plaintext></body></html>"},
      // CDATA sections exist only in foreign content, judged after the text before them re-opened
      // the small element in the SVG title.
      {"<svg><title><a><small></a>x<![CDATA[y]]></svg>",
       "<html><head></head><body><svg><title><a><small></small></a><small>x<!--[CDATA[y]]--></small></title></svg>"
       "</body></html>"},
      {"<svg>x<![CDATA[<b>]]></svg>", "<html><head></head><body><svg>x&lt;b&gt;</svg></body></html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAndRender(c.input), c.want) << c.input;
}

TEST(TreeBuilder, ScriptingOff) {
  // Without scripting, noscript content is markup: in the head only head elements, in the body any.
  ParseOptions opt;
  opt.scripting = false;
  Tree tree = parseDocument("<head><noscript><link rel=a><p>x</p></noscript></head><noscript><i>y</i></noscript>", opt);
  std::string out;
  renderNode(nullptr, out, tree.root(), false);
  EXPECT_EQ(out,
            "<html><head><noscript><link rel=\"a\"></noscript></head><body><p>x</p><noscript><i>y</i></noscript></body>"
            "</html>");
}

TEST(TreeBuilder, NodeModel) {
  auto doc = ParseBytes("<!DOCTYPE html><p id=a>x<svg xlink:href=u viewBox='0 0 1 1'><math><mi>");
  ASSERT_TRUE(doc.has_value());
  const Node* root = doc->root();
  EXPECT_EQ(root->type(), NodeType::Document);
  ASSERT_EQ(root->firstChild()->type(), NodeType::Doctype);
  EXPECT_EQ(root->firstChild()->name(), "html");
  const Node* p = find(root, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->isHTML("p"));
  ASSERT_TRUE(p->attr("id").has_value());
  EXPECT_EQ(*p->attr("id"), "a");
  const Node* svg = find(root, "svg");
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->ns(), Namespace::SVG);
  EXPECT_FALSE(svg->isHTML("svg"));
  ASSERT_EQ(svg->attrs().size(), 2u);
  EXPECT_EQ(svg->attrs()[0].ns(), "xlink");
  EXPECT_EQ(svg->attrs()[0].name(), "href");
  EXPECT_EQ(svg->attrs()[1].name(), "viewBox");
  EXPECT_FALSE(svg->attr("href").has_value());  // attr() looks at attributes without a namespace
  const Node* mi = find(root, "mi");
  ASSERT_NE(mi, nullptr);
  EXPECT_EQ(mi->ns(), Namespace::SVG);  // math inside svg is an SVG element named math
  // Links are consistent both ways, everywhere.
  size_t count = 0;
  for (const Node* n = root; n;) {
    ++count;
    EXPECT_EQ(n->parseFlags(), 0);
    for (const Node* c = n->firstChild(); c; c = c->next()) {
      EXPECT_EQ(c->parent(), n);
      if (c->next()) {
        EXPECT_EQ(c->next()->prev(), c);
      } else {
        EXPECT_EQ(n->lastChild(), c);
      }
    }
    if (n->firstChild()) {
      n = n->firstChild();
      continue;
    }
    while (n && !n->next()) n = n->parent();
    if (n) n = n->next();
  }
  EXPECT_EQ(count, 10u);  // document, doctype, html, head, body, p, "x", svg, math, mi
}

TEST(TreeBuilder, TemplatesAreDetached) {
  auto doc = ParseBytes("<template id=t><p>x<template><b>y</b></template></p></template><template></template>");
  ASSERT_TRUE(doc.has_value());
  const Node* t = find(doc->root(), "template");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->firstChild(), nullptr);
  ASSERT_EQ(doc->templateContent.size(), 1u);  // the empty template and the nested one have no entry
  const std::vector<Node*>& content = doc->templateContent.at(t);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]->parent(), nullptr);
  // The nested template inside the content keeps its children.
  const Node* nested = find(content[0], "template");
  ASSERT_NE(nested, nullptr);
  EXPECT_NE(nested->firstChild(), nullptr);
  EXPECT_EQ(innerHTML(&*doc, t), "<p>x<template><b>y</b></template></p>");
}

TEST(AttrOrder, KeysAndSourceOrder) {
  EXPECT_EQ(attrOrderKey("b", {"id", "class"}), std::string("b\0class\0id", 10));
  const AttrOrderMap m = sourceAttrOrder(
      "<b id=1 class=x><b class=y id=2><i x=1><p b=1 a=2><a href=1 id=2 href=3>"
      "<script><u c=1 d=2></script><font face=a color=b size=c>");
  ASSERT_EQ(m.size(), 3u);  // b (first order wins), a (repeat dropped), font; not i, p or u in script
  EXPECT_EQ(m.at(attrOrderKey("b", {"id", "class"})), (std::vector<std::string>{"id", "class"}));
  EXPECT_EQ(m.at(attrOrderKey("a", {"href", "id"})), (std::vector<std::string>{"href", "id"}));
  EXPECT_EQ(m.at(attrOrderKey("font", {"face", "color", "size"})),
            (std::vector<std::string>{"face", "color", "size"}));
}

TEST(AttrOrder, Restored) {
  struct Case {
    const char* input;
    const char* wantBody;
  };
  const Case cases[] = {
      // Both b elements print id before class: the first source tag with that set decides.
      {"<b id=1 class=x>a</b><b class=y id=2>b</b>", "<b id=\"1\" class=\"x\">a</b><b id=\"2\" class=\"y\">b</b>"},
      // Re-created formatting elements carry the source order too.
      {"<p><a title=t href=h>1<p>2", "<p><a title=\"t\" href=\"h\">1</a></p><p><a title=\"t\" href=\"h\">2</a></p>"},
      // Other elements and different attribute sets are left alone.
      {"<div b=1 a=2></div><div a=1 b=2></div><b x=1 y=2></b><b y=1 z=2></b>",
       "<div b=\"1\" a=\"2\"></div><div a=\"1\" b=\"2\"></div><b x=\"1\" y=\"2\"></b><b y=\"1\" z=\"2\"></b>"},
  };
  for (const Case& c : cases) {
    auto doc = ParseBytes(c.input);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(innerHTML(&*doc, find(doc->root(), "body")), c.wantBody) << c.input;
  }
}

TEST(TreeBuilder, AnyBytes) {
  // Truncated constructs, stray end tags and invalid UTF-8 still make a complete document.
  const char* inputs[] = {"<", "</", "<!--", "<!DOCTYPE", "<svg><![CDATA[", "<table><caption><td>",
                          "</html></body></p></br></template>", "\xff\xfe<\xc3", "<frameset></frameset></frameset>"};
  for (const char* in : inputs) {
    auto doc = ParseBytes(in);
    ASSERT_TRUE(doc.has_value()) << in;
    EXPECT_NE(find(doc->root(), "html"), nullptr) << in;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Parses `input` in a child process and reports its elapsed seconds and peak resident memory.
struct Cost {
  double seconds = -1;
  long peakKiB = -1;
};

Cost parseInChild(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto t0 = std::chrono::steady_clock::now();
    auto doc = ParseBytes(input);
    std::string out;
    renderNode(&*doc, out, doc->root(), false);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%f %ld", s, ru.ru_maxrss);
    (void)!write(fds[1], buf, size_t(n));
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  (void)!read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Cost c;
  if (std::sscanf(buf, "%lf %ld", &c.seconds, &c.peakKiB) != 2) return {};
  return c;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * size_t(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Re-opening formatting elements is bounded: 2,000 distinct open <b> elements re-opened in each of
// 2,000 paragraphs would be 4 million elements from 60 KB of markup. The first paragraphs get their
// elements back as the standard says; the rest stop once the input-sized budget is spent.
TEST(TreeBuilder, ReopenedFormattingIsBounded) {
  std::string input = "<p>";
  for (int i = 0; i < 2000; ++i) input += "<b id=" + std::to_string(i) + ">";
  input += "</p>" + repeat("<p>x</p>", 2000);
  Tree tree = parseDocument(input);
  EXPECT_LT(tree.nodeCount(), input.size() + 100000 + 20000);
  const Node* secondP = find(tree.root(), "p")->next();
  ASSERT_NE(secondP, nullptr);
  size_t depth = 0;
  for (const Node* n = secondP->firstChild(); n && n->isElement(); n = n->firstChild()) ++depth;
  EXPECT_EQ(depth, 2000u);
}

TEST(TreeBuilder, PathologicalNestingStaysLinear) {
  // 100,000 unclosed elements must parse (and print) in under 2 s and 200 MiB. Sanitizer builds run
  // several times slower and use more memory, so they get looser bounds.
  const double maxSeconds = kSanitized ? 30 : 2;
  const long maxKiB = (kSanitized ? 600 : 200) * 1024;
  struct Case {
    const char* name;
    std::string input;
  };
  const int n = 100000;
  const Case cases[] = {
      {"100,000 unclosed <div>", repeat("<div>", n) + "x"},
      {"100,000 unclosed <b>", repeat("<b>", n) + "x</b>"},
      // Searches that a scan of the stack would make quadratic: a paragraph behind a scope
      // boundary, an end tag whose element sits below a special element, a mode reset from deep
      // inside inline elements, and foreign end tags that match nothing.
      {"p behind object, then blocks", "<p><object>" + repeat("<span>", n / 2) + repeat("<div>", n / 2)},
      {"end tags below a special element", "<x><div>" + repeat("<y>", n / 2) + repeat("</x>", n / 2)},
      {"select closed deep in spans", repeat("<span>", n / 2) + repeat("<select></select>", n / 2)},
      {"foreign end tags", "<svg><g><foreignObject><div><svg>" + repeat("<g>", n / 2) + repeat("</x>", n / 2)},
      // Each repeated <body> adds its new attributes to the body element.
      {"repeated body tags with new attributes", [&] {
         std::string in = "<body>";
         for (int i = 0; i < n / 2; ++i) in += "<body a" + std::to_string(i) + " b>";
         return in;
       }()},
  };
  for (const Case& c : cases) {
    Cost cost = parseInChild(c.input);
    ASSERT_GE(cost.seconds, 0) << c.name;
    EXPECT_LT(cost.seconds, maxSeconds) << c.name;
    EXPECT_LT(cost.peakKiB, maxKiB) << c.name;
    std::printf("%s: %.3f s, peak %ld KiB\n", c.name, cost.seconds, cost.peakKiB);
  }
}

}  // namespace
