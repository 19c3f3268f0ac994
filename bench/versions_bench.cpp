// Backup of a 10 MiB document with new content, against the least a durable copy costs: writing the
// same bytes to a temporary file, flushing it, renaming it into place, plus one SHA-256 of the bytes.
// Budget: Backup at most 2.5 times the reference. Medians of interleaved runs, same file system.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "versions/store.hpp"

namespace {

constexpr size_t kSize = 10 << 20;
constexpr int kWarmup = 3;
constexpr int kRuns = 15;
constexpr double kBudget = 2.5;

using bench::Clock;
using bench::median;
using bench::ms;

// The bytes of run `i`: the same random body with the run number written over its start.
void stamp(std::string& doc, int i) {
  std::string tag = "<!-- run " + std::to_string(i) + " -->";
  doc.replace(0, tag.size(), tag);
}

bool referenceWrite(const std::string& dir, const std::string& doc, std::string& digest) {
  auto tmp = util::createTemp(dir, ".ref-", "");
  if (!tmp || !util::writeAll(tmp->fd.get(), doc) || ::fsync(tmp->fd.get()) != 0) return false;
  tmp->fd.reset();
  if (::rename(tmp->path.c_str(), (dir + "/target.html").c_str()) != 0) return false;
  digest = util::sha256Hex(doc);
  return true;
}

}  // namespace

int main() {
  const std::string scratch = bench::makeScratchDir();
  if (scratch.empty()) return 1;
  const std::string root = scratch;
  const std::string refDir = root + "/reference";
  (void)util::mkdirAll(refDir, 0700);

  versions::Store store(root + "/config/versions", [] { return util::Result<std::string>(std::string()); });
  const std::string doc = root + "/home/document.html";
  const std::string key = versions::Key(doc, "", nullptr);

  auto body = util::randomBytes(kSize);
  if (!body) {
    std::fprintf(stderr, "random: %s\n", body.error().text().c_str());
    return 1;
  }
  std::string content = *body;

  std::vector<double> backup, reference;
  std::string digest;
  int run = 0;
  bool ok = true;
  for (int i = 0; i < kWarmup + kRuns && ok; ++i) {
    stamp(content, ++run);
    auto t0 = Clock::now();
    auto r = store.Backup(key, doc, content);
    auto t1 = Clock::now();
    if (!r.status || !r.created) {
      std::fprintf(stderr, "backup failed: %s\n",
                   r.status ? "nothing created" : r.status.error().text().c_str());
      ok = false;
      break;
    }
    stamp(content, ++run);
    auto t2 = Clock::now();
    ok = referenceWrite(refDir, content, digest);
    auto t3 = Clock::now();
    if (i >= kWarmup) {
      backup.push_back(ms(t1 - t0));
      reference.push_back(ms(t3 - t2));
    }
  }
  (void)util::removeAll(root);
  if (!ok) {
    std::fprintf(stderr, "benchmark failed\n");
    return 1;
  }

  double b = median(backup), r = median(reference), ratio = b / r;
  std::printf("versions Backup, 10 MiB new content: %.2f ms (median of %d)\n", b, kRuns);
  std::printf("reference temp write + fsync + rename + SHA-256: %.2f ms\n", r);
  std::printf("ratio %.2f (budget %.1f) %s\n", ratio, kBudget, ratio <= kBudget ? "ok" : "OVER BUDGET");
  return ratio <= kBudget ? 0 : 1;
}
