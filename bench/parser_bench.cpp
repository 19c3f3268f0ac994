// HTML parser throughput and tree memory against parse5 under node, on the same generated 5 MiB and
// 20 MiB pages, measured in the same run: ours in process (ParseBytes: tree construction, attribute
// order restoration, template detaching), parse5 through tests/diff/tree-bench.mjs (needs `npm ci`
// in tests/diff). Each side reports its best run. Goals: a ratio (parse5 time / our time) of at
// least 3, and a peak heap while parsing of at most 4 times the input size.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "html/document.hpp"

// Heap accounting for the whole program: live bytes and their peak, as malloc sizes them.
namespace {
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t live = gLive += malloc_usable_size(p);
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  gLive -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

// A deterministic page of about `size` bytes shaped like a real one: head with meta, styles and
// scripts; navigation lists; article cards with headings, paragraphs, inline formatting, links with
// query strings, images, character references and non-ASCII text; tables; forms; inline SVG icons;
// comments; a few mis-nested formatting tags and unclosed paragraphs and list items, as real pages
// have.
std::string makePage(size_t size) {
  uint32_t seed = 424242;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "fern", "cast", "document",
                                "caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC", "data", "page",
                                "the", "of", "and", "a", "to", "in", "is", "for"};
  auto sentence = [&](std::string& out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rnd(std::size(words))];
      if (rnd(40) == 0) out += " &amp; ";
      if (rnd(60) == 0) out += "&nbsp;";
      if (rnd(80) == 0) out += "&#8217;s";
    }
  };
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Benchmark &amp; page</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/site.css?v=3&amp;t=1\">\n"
      "<style>\nbody { font: 14px/1.4 sans-serif; } .card > a:hover { color: #c00; }\n</style>\n"
      "<script>window.dataLayer = window.dataLayer || []; if (a < b && c > d) {}</script>\n"
      "<noscript><link rel=stylesheet href=/noscript.css></noscript>\n"
      "</head>\n<body class=\"home page\">\n<header><nav><ul class=menu>";
  for (int i = 0; i < 8; ++i) page += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a>";
  page += "</ul></nav></header>\n<main>\n";
  int n = 0;
  while (page.size() < size) {
    ++n;
    page += "<article class=\"card card-" + std::to_string(n % 7) + "\" id=\"c" + std::to_string(n) +
            "\" data-index=\"" + std::to_string(n) + "\">\n  <h2 class=title>";
    sentence(page, 3 + int(rnd(4)));
    page += "</h2>\n  <p>";
    sentence(page, 20 + int(rnd(40)));
    page += " <a href=\"https://example.org/item?id=" + std::to_string(n) + "&amp;ref=list&lang=en\" title=\"";
    sentence(page, 2);
    page += "\" class=more rel=nofollow>more</a>";
    if (rnd(3) == 0) page += " <b>bold</b> <em>it</em> <img src=\"/i/" + std::to_string(n) + ".png\" alt=\"\" width=32 height=32>";
    if (rnd(6) == 0) page += " <b>mis<i>nested</b>formatting</i>";
    page += rnd(4) == 0 ? "\n  <p>" : "</p>\n  <p>";  // some paragraphs left open
    sentence(page, 10 + int(rnd(20)));
    page += "</p>\n";
    if (rnd(4) == 0) {
      page += "  <span class=icon><svg viewBox=\"0 0 24 24\" width=16 height=16><path d=\"M12 2L2 22h20z\"/>"
              "<lineargradient id=g" + std::to_string(n) + "><stop offset=0 /></lineargradient></svg></span>\n";
    }
    if (rnd(5) == 0) page += "  <!-- card " + std::to_string(n) + " generated -->\n";
    if (rnd(8) == 0)
      page += "  <script>window.data = window.data || []; data.push({id: " + std::to_string(n) +
              ", ok: 1 < 2 && true, s: '</p>'});</script>\n";
    if (rnd(6) == 0) {
      page += "  <ul>";
      for (int r = 0; r < 5; ++r) {
        page += "<li>";
        sentence(page, 4);
      }
      page += "</ul>\n";
    }
    if (rnd(10) == 0) {
      page += "  <table class=data><thead><tr><th>Name<th>Value</thead><tbody>";
      for (int r = 0; r < 6; ++r) page += "<tr><td>k" + std::to_string(r) + "</td><td>" + std::to_string(rnd(1000)) + "</td></tr>";
      page += "</tbody></table>\n";
    }
    if (rnd(25) == 0)
      page += "  <form action=/search method=get><label>Search <input type=search name=q></label>"
              "<select name=s><option value=1>One<option value=2 selected>Two</select><button>Go</button></form>\n";
    if (rnd(30) == 0) page += "  <template id=t" + std::to_string(n) + "><div class=tpl><p>template</p></div></template>\n";
    page += "</article>\n";
  }
  page += "</main>\n<footer><p>&copy; 2026 Fern Cast</p></footer>\n</body>\n</html>\n";
  return page;
}

struct Ours {
  double bestMs = 1e300;
  size_t peakHeap = 0;  // over the live heap before the parse
  size_t treeHeap = 0;  // still allocated after the parse
  size_t nodes = 0;
};

Ours measure(const std::string& page, int runs) {
  Ours r;
  for (int i = 0; i <= runs; ++i) {  // the first run warms up and measures memory
    const size_t base = gLive.load();
    gPeak = base;
    auto t0 = std::chrono::steady_clock::now();
    auto doc = html::ParseBytes(page);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i == 0) {
      r.peakHeap = gPeak.load() - base;
      r.treeHeap = gLive.load() - base;
      r.nodes = doc->tree.nodeCount();
    } else {
      r.bestMs = std::min(r.bestMs, ms);
    }
  }
  return r;
}

// parse5's best time in ms and its retained heap in bytes, or a negative time when it cannot run.
std::pair<double, double> theirs(const std::string& page, int runs) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  if (!fs::exists(root / "tests/diff/node_modules/parse5")) return {-1, 0};
  const fs::path file = fs::temp_directory_path() / ("ferncast-treebench-" + std::to_string(::getpid()) + ".html");
  std::ofstream(file, std::ios::binary) << page;
  std::string cmd = "node --expose-gc --max-old-space-size=8192 '" + (root / "tests/diff/tree-bench.mjs").string() +
                    "' '" + file.string() + "' " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  bool got = p && std::fgets(buf, sizeof buf, p);
  int rc = p ? pclose(p) : -1;
  fs::remove(file);
  double ms = 0, heap = 0;
  if (!got || rc != 0 || std::sscanf(buf, "%lf %lf", &ms, &heap) < 1) return {-2, 0};
  return {ms, heap};
}

}  // namespace

int main() {
  bool ok = true;
  for (size_t mib : {5u, 20u}) {
    const std::string page = makePage(mib << 20);
    const int runs = mib == 5 ? 5 : 3;
    const double size = double(page.size());
    Ours o = measure(page, runs);
    std::printf("page: %.2f MiB, %zu nodes (%.1f input bytes, %.1f tree bytes per node)\n", size / (1 << 20), o.nodes,
                size / double(o.nodes), double(o.treeHeap) / double(o.nodes));
    std::printf("  ferncast parser: %.1f ms (%.0f MiB/s), best of %d\n", o.bestMs, size / (1 << 20) / (o.bestMs / 1000),
                runs);
    std::printf("  ferncast memory: peak %.1f MiB while parsing (%.2fx input), tree %.1f MiB (%.2fx input); goal <= 4x\n",
                double(o.peakHeap) / (1 << 20), double(o.peakHeap) / size, double(o.treeHeap) / (1 << 20),
                double(o.treeHeap) / size);
    auto [ms, heap] = theirs(page, runs);
    if (ms == -1) {
      std::printf("  parse5: not installed (run npm ci in tests/diff); no ratio\n");
      continue;
    }
    if (ms < 0) {
      std::printf("  parse5: failed to run node; no ratio\n");
      ok = false;
      continue;
    }
    std::printf("  parse5 parser:   %.1f ms (%.0f MiB/s), best of %d; retained heap %.1f MiB (%.2fx input)\n", ms,
                size / (1 << 20) / (ms / 1000), runs, heap / (1 << 20), heap / size);
    std::printf("  ratio (parse5 time / ferncast time): %.1fx (goal >= 3x)\n", ms / o.bestMs);
  }
  return ok ? 0 : 1;
}
