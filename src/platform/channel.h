// A many-sender, one-receiver queue. When the last sender is gone the receiver sees the end; when
// the receiver is gone, sending fails with "sending on a closed channel".
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.h"

namespace hollin {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  Status send(T item) const {
    if (!core_) return Err("sending on a closed channel");
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->receiver_alive) return Err("sending on a closed channel");
    core_->items.push_back(std::move(item));
    core_->cv.notify_one();
    return ok();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    if (--core_->senders == 0) core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->receiver_alive = false;
    core_->items.clear();
  }
  // Blocks for the next item; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace hollin
