/*
 * Implements the request's cancellation signal, an in-memory body source and the request
 * accessors. Cancellation keeps subscribed callbacks in a map under one mutex and runs them only
 * after releasing it. Request parses its query on first use, gathers cookies from every Cookie
 * header on each call, and passes its current body limit to the body source on every read,
 * recording when the source fails with TooLarge.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>

#include "util/text.hpp"

namespace http {

// ---- Cancellation ----

bool Cancellation::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

// Ids start at 1, so the 0 returned after the signal has fired names no callback and
// unsubscribe(0) returns false; that late callback runs after the lock is released.
uint64_t Cancellation::subscribe(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!cancelled_) {
      uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Cancellation::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  return callbacks_.erase(id) > 0;
}

// The callbacks are moved out under the lock and run after it is released, so a callback may call
// subscribe, unsubscribe or cancelled without deadlocking; unsubscribe of one of them then returns
// false because the map no longer holds it.
void Cancellation::cancel() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cbs.swap(callbacks_);
  }
  for (auto& [id, fn] : cbs) fn();
}

// ---- Request ----

namespace {

class BytesBody : public detail::BodySource {
 public:
  explicit BytesBody(std::string b) : data_(std::move(b)) {}
  util::Result<size_t> read(char* buf, size_t n, uint64_t limit) override {
    if (pos_ >= data_.size()) return size_t{0};
    if (pos_ >= limit) return util::fail("http: request body too large", util::ErrorKind::TooLarge);
    // Example: a 10-byte body with limit 4 and n 8 yields 4 bytes, and the next read fails with
    // TooLarge.
    size_t take = std::min<uint64_t>({n, data_.size() - pos_, limit - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  util::Result<std::string> readAll(uint64_t limit) override {
    // The whole body size is checked, not the unread rest; on failure the position moves up to the
    // limit, so a later read() fails with TooLarge as well.
    if (data_.size() > limit) {
      pos_ = std::max<uint64_t>(pos_, limit);
      return util::fail("http: request body too large", util::ErrorKind::TooLarge);
    }
    std::string out = data_.substr(std::min(pos_, data_.size()));
    pos_ = data_.size();
    return out;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

Request::Request() : cancel_(std::make_shared<Cancellation>()) {}

const Query& Request::query() const {
  if (!queryParsed_) {
    query_ = Query::parse(rawQuery);
    queryParsed_ = true;
  }
  return query_;
}

std::vector<Cookie> Request::cookies() const {
  std::vector<Cookie> out;
  // The length test rules out most names before the case-insensitive compare.
  for (auto& f : header)
    if (f.first.size() == 6 && util::asciiEqualFold(f.first, "Cookie")) {
      auto more = parseCookieHeader(f.second);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& c : cookies())
    if (c.name == name) return c.value;
  return std::nullopt;
}

std::string Request::pathValue(std::string_view name) const {
  for (auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

void Request::limitBody(uint64_t maxBytes) { bodyLimit_ = std::min(bodyLimit_, maxBytes); }

util::Result<size_t> Request::readBody(char* buf, size_t n) {
  if (!body_) return size_t{0};
  auto r = body_->read(buf, n, bodyLimit_);
  if (!r && r.error().is(util::ErrorKind::TooLarge)) limitHit_ = true;
  return r;
}

util::Result<std::string> Request::readBodyAll() {
  if (!body_) return std::string();
  auto r = body_->readAll(bodyLimit_);
  if (!r && r.error().is(util::ErrorKind::TooLarge)) limitHit_ = true;
  return r;
}

void Request::setBody(std::string bytes) {
  contentLength = bytes.size();
  body_ = std::make_shared<BytesBody>(std::move(bytes));
}

}  // namespace http
