/*
 * Producers on any thread push frames or end the stream under the mutex, then call the
 * connection's waker outside it; the connection drains frames with take and calls finish when it
 * is done. A flag makes finish and the destructor run the cleanup at most once between them.
 */
#include "http/stream.hpp"

namespace http {

// opt_ is declared before cleanup_, so it is built first and its cleanup can be moved out. A
// capacity of 0 becomes 1 so that push can ever queue a frame.
Stream::Stream(StreamOptions options) : opt_(std::move(options)), cleanup_(std::move(opt_.cleanup)) {
  opt_.cleanup = nullptr;
  if (opt_.capacity == 0) opt_.capacity = 1;
}

Stream::~Stream() { runCleanup(); }

Stream::Push Stream::push(std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (ended_) return Push::Ended;
    if (queue_.size() >= opt_.capacity) return Push::Full;
    queue_.push_back(std::move(frame));
    wake = waker_;
  }
  if (wake) wake();
  return Push::Queued;
}

void Stream::end() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    wake = waker_;
  }
  if (wake) wake();
}

bool Stream::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void Stream::attach(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

std::deque<std::string> Stream::take(bool& isEnded) {
  std::lock_guard lk(mu_);
  isEnded = ended_;
  std::deque<std::string> out;
  // Once ended, nothing is handed out even if frames were queued.
  if (!ended_) out.swap(queue_);
  return out;
}

void Stream::finish() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    queue_.clear();
    waker_ = nullptr;
  }
  runCleanup();
}

void Stream::runCleanup() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (cleanedUp_) return;
    cleanedUp_ = true;
    fn = std::move(cleanup_);
    cleanup_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace http
