// The compact node model: link upkeep, arena-backed text and attributes, and Tree moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "html/document.hpp"

using namespace html;

namespace {

// The children of `p` read forwards and backwards, checked against each other and the parent links.
std::vector<Node*> children(const Node* p) {
  std::vector<Node*> out;
  for (Node* c = p->firstChild(); c; c = c->next()) {
    EXPECT_EQ(c->parent(), p);
    EXPECT_EQ(c->prev(), out.empty() ? nullptr : out.back());
    out.push_back(c);
  }
  std::vector<Node*> back;
  for (Node* c = p->lastChild(); c; c = c->prev()) back.insert(back.begin(), c);
  EXPECT_EQ(out, back);
  return out;
}

// Random inserts and detaches keep the links (the first child's back link is the last child)
// consistent with a plain list.
TEST(Dom, LinksFollowAPlainList) {
  Tree tree;
  Node* parent = tree.make(NodeType::Element);
  std::vector<Node*> pool, model;
  for (int i = 0; i < 12; ++i) pool.push_back(tree.make(NodeType::Comment));
  uint32_t seed = 7;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    Node* n = pool[rnd(uint32_t(pool.size()))];
    auto at = std::find(model.begin(), model.end(), n);
    if (at != model.end()) {
      Tree::detach(n);
      EXPECT_EQ(n->parent(), nullptr);
      EXPECT_EQ(n->prev(), nullptr);
      EXPECT_EQ(n->next(), nullptr);
      model.erase(at);
    } else {
      const size_t pos = rnd(uint32_t(model.size() + 1));
      Tree::insertBefore(parent, n, pos == model.size() ? nullptr : model[pos]);
      model.insert(model.begin() + long(pos), n);
    }
    ASSERT_EQ(children(parent), model) << "step " << step;
  }
}

// Appends that alternate between two text nodes (as foster-parented text and cell text do) move a
// node's characters with room to spare, so the arena grows with the text, not with its square.
TEST(Dom, AlternatingAppendsStayLinear) {
  Tree tree;
  Node* a = tree.make(NodeType::Text);
  Node* b = tree.make(NodeType::Text);
  std::string wantA, wantB;
  const size_t before = tree.bytesReserved();
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    tree.appendData(a, piece);
    tree.appendData(b, piece + piece);
    wantA += piece;
    wantB += piece + piece;
  }
  EXPECT_EQ(a->data(), wantA);
  EXPECT_EQ(b->data(), wantB);
  EXPECT_LT(tree.bytesReserved() - before, 6 * (wantA.size() + wantB.size()));
  tree.setData(a, "short");  // fits where the characters were
  EXPECT_EQ(a->data(), "short");
}

// Attributes of repeated <html> and <body> tags join the first element's attributes (first value
// wins), also when there are many, without the arena growing quadratically.
TEST(Dom, AttributesAddedToHtmlAndBody) {
  auto doc = ParseBytes("<html a=1><body b=1><html c=2 a=9><body d=3 b=7 e>");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(outerHTML(&*doc, doc->root()->firstChild()),
            "<html a=\"1\" c=\"2\"><head></head><body b=\"1\" d=\"3\" e=\"\"></body></html>");

  std::string input = "<body>";
  const int n = 3000;
  for (int i = 0; i < n; ++i) input += "<body a" + std::to_string(i) + "=v>";
  Tree tree = parseDocument(input);
  const Node* body = tree.root()->firstChild()->lastChild();
  ASSERT_TRUE(body->isHTML("body"));
  ASSERT_EQ(body->attrs().size(), size_t(n));
  EXPECT_EQ(body->attrs()[n - 1].name(), "a" + std::to_string(n - 1));
  EXPECT_EQ(body->attrs()[n - 1].value(), "v");
  EXPECT_LT(tree.bytesReserved(), size_t(4) << 20);  // one copy per addition would take 100 MiB
}

// Node pointers stay valid across detaching and moving the Tree; the moved-to Tree keeps growing.
TEST(Dom, PointersSurviveDetachAndMove) {
  Tree first = parseDocument("<p id=x>hello<b>bold</b></p>");
  Node* root = first.root();
  Node* p = root->firstChild()->lastChild()->firstChild();
  ASSERT_TRUE(p->isHTML("p"));
  Node* text = p->firstChild();
  Tree::detach(text);

  Tree second(std::move(first));
  EXPECT_EQ(first.root(), nullptr);
  EXPECT_EQ(second.root(), root);
  Tree third;
  third = std::move(second);
  EXPECT_EQ(third.root(), root);
  EXPECT_EQ(text->data(), "hello");
  EXPECT_EQ(text->parent(), nullptr);
  EXPECT_EQ(*p->attr("id"), "x");

  Node* more = third.make(NodeType::Text);
  third.setData(more, "again");
  Tree::insertBefore(p, text, p->firstChild());
  Tree::appendChild(p, more);
  third.appendData(text, " there");
  third.addAttr(p, AttrNs::None, "class", "c");
  EXPECT_EQ(outerHTML(nullptr, p), "<p id=\"x\" class=\"c\">hello there<b>bold</b>again</p>");
}

}  // namespace
