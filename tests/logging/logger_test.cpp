#include "logging/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z $)");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Routes fd 2 into a file for the lifetime of the object. Only for single-threaded stretches of a test.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return readFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

std::unique_ptr<logging::Logger> mustOpen(const std::string& path, bool dual = false) {
  auto l = dual ? logging::Logger::NewDualWrite(path) : logging::Logger::New(path);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
  return l ? std::move(*l) : nullptr;
}

TEST(Logger, LineFormatAppendAndPermissions) {
  TempDir dir;
  auto path = dir.sub("ferncast.log");
  writeFile(path, "earlier\n");
  ::chmod(path.c_str(), 0640);
  {
    auto log = mustOpen(path);
    ASSERT_TRUE(log);
    log->Printf("opened {} at {}", "doc.ferncast", 42);
    log->Print("ends in a line feed\n");
    log->Print("");
  }
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), 5u);
  EXPECT_EQ(ls[0], "earlier");
  for (size_t i : {1, 2, 4}) EXPECT_TRUE(std::regex_match(ls[i].substr(0, 25), kStamp)) << ls[i];
  EXPECT_EQ(ls[1].substr(25), "opened doc.ferncast at 42");
  EXPECT_EQ(ls[2].substr(25), "ends in a line feed");
  EXPECT_EQ(ls[3], "") << "a message ending in a line feed leaves an empty line";
  EXPECT_EQ(ls[4].size(), 25u) << "an empty message still makes a line";

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";

  auto fresh = dir.sub("new.log");
  mustOpen(fresh)->Print("x");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = logging::Logger::New(dir.sub("no/such/folder/ferncast.log"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("no/such/folder"), std::string::npos) << missing.error().text();
}

// Many threads append through two loggers on one file (two open file descriptions, as two processes
// would have) and through a third whose file rotates along the way: every line must arrive whole and
// exactly once.
TEST(Logger, ConcurrentLinesNeverSplitOrLostAcrossRotation) {
  TempDir dir;
  auto rotating = dir.sub("ferncast.log");
  auto shared = dir.sub("shared.log");
  writeFile(rotating, std::string(logging::kRotateThreshold - 100000, 'p') + "\n");
  std::unique_ptr<logging::Logger> logs[] = {mustOpen(rotating), mustOpen(shared), mustOpen(shared)};
  for (auto& l : logs) ASSERT_TRUE(l);

  constexpr int kThreads = 9, kLines = 1500;
  auto message = [](int t, int i) {
    return fmt::format("t{}-{} {}", t, i, std::string(static_cast<size_t>(i % 97), 'z'));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logs[t % 3]->Print(message(t, i));
    });
  }
  for (auto& th : threads) th.join();
  for (auto& l : logs) l->Close();

  std::map<std::string, int> seen;
  for (const auto& file : {rotating, rotating + ".1", shared}) {
    for (const auto& l : lines(readFile(file))) {
      if (!l.empty() && l[0] == 'p') continue;
      ASSERT_GE(l.size(), 25u) << l;
      ASSERT_TRUE(std::regex_match(l.substr(0, 25), kStamp)) << l;
      seen[l.substr(25)]++;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[message(t, i)], 1) << message(t, i);
  EXPECT_GT(readFile(rotating + ".1").size(), 0u) << "the big file rotated";
  EXPECT_GT(readFile(rotating).size(), 0u);
}

// A 10,485,700-byte log: a 59-byte line leaves it at 10,485,759 (no rotation, the next line rotates),
// a 60-byte line takes it to the threshold and is the last line of the rotated file. An existing .1 is
// replaced, and the new file is created 0600.
TEST(Logger, RotatesAfterTheLineThatReachesTheThreshold) {
  auto size = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  auto tail = [](const std::string& p, size_t n) {
    auto s = readFile(p);
    return s.substr(s.size() - std::min(n, s.size()));
  };
  for (size_t lineBytes : {59u, 60u}) {
    SCOPED_TRACE(lineBytes);
    TempDir dir;
    auto path = dir.sub("ferncast.log");
    writeFile(path, std::string(10485699, 'x') + "\n");
    writeFile(path + ".1", "older rotation\n");
    auto log = mustOpen(path);
    ASSERT_TRUE(log);
    std::string msg(lineBytes - 26, 'm');  // stamp (24) + space + line feed
    log->Print(msg);
    if (lineBytes == 59) {
      EXPECT_EQ(size(path), 10485759);
      EXPECT_EQ(readFile(path + ".1"), "older rotation\n");
    } else {
      EXPECT_EQ(size(path + ".1"), logging::kRotateThreshold);
      EXPECT_EQ(tail(path + ".1", msg.size() + 2), " " + msg + "\n");
      EXPECT_EQ(size(path), 0);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    log->Print("next");
    log->Close();
    if (lineBytes == 59) {
      EXPECT_EQ(size(path + ".1"), 10485759 + 30);
      EXPECT_EQ(tail(path + ".1", 6), " next\n");
      EXPECT_EQ(size(path), 0);
    } else {
      EXPECT_EQ(size(path), 30);
      EXPECT_EQ(tail(path, 6), " next\n");
    }
  }
}

// With ferncast.log.1 a non-empty folder the rename fails: logging goes on in the full file, and the
// rotation is tried again after each following line.
TEST(Logger, FailedRenameKeepsLoggingAndRetries) {
  TempDir dir;
  auto path = dir.sub("ferncast.log");
  writeFile(path, std::string(logging::kRotateThreshold - 1, 'x'));
  testsupport::makeDirs(path + ".1/blocker");
  auto log = mustOpen(path);
  ASSERT_TRUE(log);
  StderrCapture cap(dir.sub("stderr"));
  log->Print("one");
  log->Print("two");
  auto err = cap.restore();
  log->Close();

  auto errLines = lines(err);
  ASSERT_EQ(errLines.size(), 2u) << err;
  for (const auto& l : errLines)
    EXPECT_TRUE(l.starts_with("[ferncast] log rotation rename failed: rename " + path + " " + path + ".1: "))
        << l;
  auto content = readFile(path);
  EXPECT_EQ(content.size(), static_cast<size_t>(logging::kRotateThreshold - 1 + 2 * 29));
  EXPECT_TRUE(content.ends_with(" two\n"));
}

// The log folder disappears: the rename and the reopen both fail, logging falls back to standard error,
// each later line is written there once (not twice although it is a dual-write log), and after Close
// nothing is written anywhere — and standard error itself stays open.
TEST(Logger, FallbackToStderrThenClose) {
  TempDir dir;
  testsupport::makeDirs(dir.sub("logs"));
  auto path = dir.sub("logs/ferncast.log");
  writeFile(path, std::string(logging::kRotateThreshold - 10, 'x'));
  auto log = mustOpen(path, /*dual=*/true);
  ASSERT_TRUE(log);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.sub("logs").c_str()), 0);

  StderrCapture cap(dir.sub("stderr"));
  log->Print("triggers rotation");
  log->Print("after fallback");
  log->Close();
  log->Print("after close");
  log->Close();
  bool stderrOpen = ::fcntl(2, F_GETFD) != -1;
  auto err = cap.restore();

  EXPECT_TRUE(stderrOpen) << "Close must not close standard error after a fallback";
  auto ls = lines(err);
  ASSERT_EQ(ls.size(), 4u) << err;
  EXPECT_EQ(ls[0].substr(25), "triggers rotation");
  EXPECT_TRUE(ls[1].starts_with("[ferncast] log rotation rename failed: ")) << ls[1];
  EXPECT_TRUE(
      ls[2].starts_with("[ferncast] log rotation failed, falling back to stderr: open " + path + ": "))
      << ls[2];
  EXPECT_TRUE(std::regex_match(ls[3].substr(0, 25), kStamp));
  EXPECT_EQ(ls[3].substr(25), "after fallback");
}

TEST(Logger, DualWriteCopiesToStderrUntilClosed) {
  TempDir dir;
  auto path = dir.sub("ferncast.log");
  auto log = mustOpen(path, /*dual=*/true);
  ASSERT_TRUE(log);
  StderrCapture cap(dir.sub("stderr"));
  log->Print("shown twice");
  log->Close();
  log->Print("dropped");
  auto err = cap.restore();
  EXPECT_EQ(err, readFile(path));
  EXPECT_EQ(err.substr(25), "shown twice\n");
}

}  // namespace
