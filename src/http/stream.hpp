// A long-lived response (server-sent events and the like) served by the connection itself, so that no
// handler thread is held: a bounded queue of frames, an end signal, a keepalive frame sent after a quiet
// interval, a deadline for writing each frame, and a cleanup action that runs exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace http {

struct StreamOptions {
  size_t capacity = 32;                       // frames queued and not yet written
  std::string keepaliveFrame = ": keepalive\n\n";
  std::chrono::milliseconds keepaliveInterval{25000};  // quiet time before a keepalive frame; 0: none
  std::chrono::milliseconds frameDeadline{2000};       // time allowed to write one frame
  // Runs exactly once: when the stream ends for any reason (end(), the client went away, a write
  // failed or missed its deadline, the server closed), or when the last reference goes without the
  // stream ever being served. It runs on the thread that ends the stream and must not block long.
  std::function<void()> cleanup;
};

class Stream {
 public:
  explicit Stream(StreamOptions options = {});
  ~Stream();  // runs the cleanup if it has not run
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  enum class Push { Queued, Full, Ended };
  // Queues one frame (the exact bytes to send). From any thread. Full: the queue holds `capacity`
  // frames and this one was not queued; Ended: the stream is over.
  Push push(std::string frame);
  // Ends the stream: the frame being written may complete, queued frames are dropped, the connection is
  // closed and the cleanup runs. From any thread; later calls do nothing.
  void end();
  bool ended() const;
  const StreamOptions& options() const { return opt_; }

  // --- used by the connection that serves the stream ---
  // Installs the waker called (outside the lock) after a push or end; it must not block.
  void attach(std::function<void()> waker);
  // Moves every queued frame out; sets `isEnded` when the stream has ended.
  std::deque<std::string> take(bool& isEnded);
  // Marks the stream ended (if not yet) and runs the cleanup if it has not run.
  void finish();

 private:
  void runCleanup();

  StreamOptions opt_;
  // mu_ guards queue_, cleanup_, ended_, waker_ and cleanedUp_; a leaf lock, never held while the waker or the
  // cleanup runs.
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::function<void()> cleanup_;  // moved out of the options at construction
  bool ended_ = false;
  bool cleanedUp_ = false;
  std::function<void()> waker_;
};

}  // namespace http
