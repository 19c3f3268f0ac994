// Tokenizer throughput against parse5's Tokenizer on the same generated 5 MiB page, measured in the
// same run: ours in process, parse5 through node (tests/diff/tokenizer-bench.mjs, which needs
// `npm ci` in tests/diff). Both make the fragment text-state switches; each side reports its best run.
// The goal is a ratio (parse5 time / our time) of at least 5.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "html/tokenizer.hpp"

namespace {

// A deterministic page of about `size` bytes mixing what real pages hold: head elements, nested
// blocks, links with query strings, character references, inline scripts and styles, comments and
// non-ASCII text.
std::string makePage(size_t size) {
  // The seed is fixed, so every call builds the same bytes and every run times identical input.
  // Each step is a linear congruential update, and `rnd(n)` drops the low 8 bits, which repeat
  // quickly in a power-of-two modulus, before reducing into [0, n).
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  // Several entries are multi-byte UTF-8 escapes, so the text is not all ASCII.
  static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "fern", "cast", "document",
                                "caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC", "data", "page"};
  auto sentence = [&](std::string& out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rnd(std::size(words))];
      // Character references are scattered at about one word in 40, 60 and 80 respectively.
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
      "</head>\n<body class=\"home page\">\n";
  int n = 0;
  // Whole cards are appended until the size is reached, so the page overshoots `size` by up to one
  // card plus the closing tags.
  while (page.size() < size) {
    ++n;
    page += "<div class=\"card card-" + std::to_string(n % 7) + "\" id=\"c" + std::to_string(n) +
            "\" data-index=\"" + std::to_string(n) + "\">\n  <h2 class=title>";
    sentence(page, 3 + int(rnd(4)));
    page += "</h2>\n  <p>";
    sentence(page, 20 + int(rnd(40)));
    // The href holds one escaped and one bare ampersand, so both kinds of attribute text appear.
    page += " <a href=\"https://example.org/item?id=" + std::to_string(n) + "&amp;ref=list&lang=en\" title=\"";
    sentence(page, 2);
    page += "\" rel=nofollow>more</a>";
    if (rnd(3) == 0) page += " <b>bold</b> <em>it</em> <img src=\"/i/" + std::to_string(n) + ".png\" alt=\"\" width=32 height=32/>";
    page += "</p>\n";
    if (rnd(5) == 0) page += "  <!-- card " + std::to_string(n) + " generated -->\n";
    // The script body holds "<", "&&" and a quoted "</p>", all of which must stay script text
    // until "</script>".
    if (rnd(8) == 0)
      page += "  <script>window.data = window.data || []; data.push({id: " + std::to_string(n) +
              ", ok: 1 < 2 && true, s: '</p>'});</script>\n";
    if (rnd(10) == 0) {
      page += "  <table><tr><th>Name</th><th>Value</th></tr>";
      for (int r = 0; r < 4; ++r) page += "<tr><td>k" + std::to_string(r) + "</td><td>" + std::to_string(rnd(1000)) + "</td></tr>";
      page += "</table>\n";
    }
    page += "</div>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

// The lengths of each token's data, attributes and name are summed into a result that the caller
// keeps, so the token loop does measurable work.
size_t tokenize(const std::string& page) {
  html::Options opt;
  opt.fragmentSwitches = true;
  html::Tokenizer tok(page, opt);
  size_t sink = 0;
  for (;;) {
    const html::Token& t = tok.next();
    if (t.kind == html::TokenKind::EndOfFile) break;
    sink += t.data.size() + t.attributes.size() + t.name.size();
  }
  return sink;
}

}  // namespace

int main() {
  // 5u << 20 is 5,242,880 bytes before the overshoot from the last card.
  const std::string page = makePage(5u << 20);
  const int runs = 10;
  volatile size_t sink = 0;
  // An untimed first pass; only the following `runs` passes count.
  sink = sink + tokenize(page);  // warm-up
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sink = sink + tokenize(page);
    // Only the fastest pass is kept, in milliseconds.
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double mib = double(page.size()) / (1 << 20);
  std::printf("page: %.2f MiB\n", mib);
  // Throughput is MiB divided by seconds: 5 MiB in 25 ms gives 200 MiB/s.
  std::printf("ferncast tokenizer: %.3f ms (%.0f MiB/s), best of %d\n", best, mib / (best / 1000), runs);

  namespace fs = std::filesystem;
  // The repository root is taken as two levels above this source file's own path.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  const fs::path script = root / "tests/diff/tokenizer-bench.mjs";
  // Without parse5 the benchmark reports only its own time and still exits 0.
  if (!fs::exists(root / "tests/diff/node_modules/parse5")) {
    std::printf("parse5 tokenizer: not installed (run npm ci in tests/diff); no ratio\n");
    return 0;
  }
  // The process id keeps concurrent runs from sharing one temporary file.
  const fs::path file = fs::temp_directory_path() / ("ferncast-tokbench-" + std::to_string(::getpid()) + ".html");
  std::ofstream(file, std::ios::binary) << page;
  std::string cmd = "node '" + script.string() + "' '" + file.string() + "' " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  // Only the first output line of node is read; it must hold parse5's best time in ms.
  bool got = p && std::fgets(buf, sizeof buf, p);
  int rc = p ? pclose(p) : -1;
  // The temporary file is removed before the result is judged, so a failed run deletes it as well.
  fs::remove(file);
  // A failed popen, a nonzero exit status or non-numeric output all give 0, which ends with exit
  // code 1.
  double theirs = got && rc == 0 ? std::atof(buf) : 0;
  if (theirs <= 0) {
    std::printf("parse5 tokenizer: failed to run node; no ratio\n");
    return 1;
  }
  std::printf("parse5 tokenizer:   %.3f ms (%.0f MiB/s), best of %d\n", theirs, mib / (theirs / 1000), runs);
  // For example, 150 ms against 25 ms prints 6.0x.
  std::printf("ratio (parse5 time / ferncast time): %.1fx (goal >= 5x)\n", theirs / best);
  return 0;
}
