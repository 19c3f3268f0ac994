// InjectToken and StripToken on a 50 MiB document against one memcpy of the same bytes.
//
// The reference copies the document into a buffer that is allocated and touched once, outside the
// timing. The operations are given the document by move, as the serving and saving paths do, in a
// buffer with a little spare room, and edit it in place. Each figure is the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "htmlutil/htmlutil.hpp"

namespace {

std::string page(size_t size) {
  std::string doc =
      "<!DOCTYPE html>\n<html lang=\"en\" data-theme='dark'>\n<head><meta charset=\"utf-8\"><title>Notes</title>"
      "<meta name=\"ferncast-helper\" content=\"git\"></head>\n<body>\n";
  const std::string para =
      "<section class=\"note\"><h2>Entry</h2><p>Lorem ipsum dolor sit amet, <em>consectetur</em> adipiscing "
      "elit &amp; more.</p><script>var s = \"</html>\";</script></section>\n";
  doc.reserve(size + para.size() + 32);
  while (doc.size() < size) doc += para;
  doc += "</body>\n</html>\n";
  return doc;
}

// A copy of `doc` in a buffer with `spare` bytes of room, its pages touched: a document as read
// from disk or from a request body.
std::string prepared(const std::string& doc, size_t spare) {
  std::string s;
  s.reserve(doc.size() + spare);
  s.assign(doc);
  return s;
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

template <class F>
double seconds(F&& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main() {
  const std::string doc = page(50u << 20);
  const std::string token = "Q2hhbmdlIHRoaXMgdG9rZW4gcGxlYXNl";
  const std::string served = htmlutil::InjectToken(doc, token);
  if (htmlutil::StripToken(served) != doc) {
    std::fprintf(stderr, "StripToken did not undo InjectToken\n");
    return 1;
  }
  volatile char sink = 0;
  std::string dst(doc.size(), '\0');  // the reference's destination: allocated and touched once

  // The measurements are interleaved, so that a slower stretch of the machine hits them alike. Each
  // operation gets its own prepared input (outside the timing) and edits it in place.
  const int runs = 15;
  std::vector<double> memcpyT, injectT, stripT;
  for (int i = 0; i < runs; ++i) {
    memcpyT.push_back(seconds([&] { std::memcpy(dst.data(), doc.data(), doc.size()); }));
    sink = sink + dst[dst.size() / 2];
    // Results go to empty strings and are released outside the timing.
    std::string in = prepared(doc, 4096), injected;
    injectT.push_back(seconds([&] { injected = htmlutil::InjectToken(std::move(in), token); }));
    sink = sink + injected[injected.size() / 2];
    in = prepared(served, 0);
    std::string stripped;
    stripT.push_back(seconds([&] { stripped = htmlutil::StripToken(std::move(in)); }));
    sink = sink + stripped[stripped.size() / 2];
  }
  // Without room to grow, the result needs a new buffer whose pages are touched for the first time;
  // compared with copying the document into a new string.
  std::vector<double> freshT, copyT;
  for (int i = 0; i < 5; ++i) {
    std::string in = prepared(doc, 0), injected;
    freshT.push_back(seconds([&] { injected = htmlutil::InjectToken(std::move(in), token); }));
    sink = sink + injected[injected.size() / 2];
    std::string copy;
    copyT.push_back(seconds([&] { copy = std::string(doc); }));
    sink = sink + copy[copy.size() / 2];
  }

  const double m = median(memcpyT);
  std::printf("document: %zu bytes; memcpy %.2f ms (%.1f GB/s)\n", doc.size(), m * 1e3, doc.size() / m / 1e9);
  std::printf("InjectToken / memcpy: %.2f (limit 2.00)\n", median(injectT) / m);
  std::printf("StripToken  / memcpy: %.2f (limit 2.00)\n", median(stripT) / m);
  std::printf("InjectToken without spare capacity / copy into a new string: %.2f\n", median(freshT) / median(copyT));
  return 0;
}
