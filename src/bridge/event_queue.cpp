#include "bridge/event_queue.h"

#include "platform/json_text.h"

namespace hollin::bridge {

void EventQueue::push(std::string_view name, std::string payload_json, std::string_view feed) {
  auto f = feeds_.end();
  if (!feed.empty()) {
    f = feeds_.find(feed);
    if (f == feeds_.end()) f = feeds_.emplace(std::string(feed), std::deque<Entries::iterator>{}).first;
  }
  auto it = entries_.insert(entries_.end(), Entry{std::string(name), std::move(payload_json), f});
  if (f == feeds_.end()) return;
  auto& waiting = f->second;
  waiting.push_back(it);
  if (waiting.size() > feed_most_) {
    entries_.erase(waiting.front());
    waiting.pop_front();
    ++dropped_;
  }
}

std::string EventQueue::take(size_t budget, size_t* taken, size_t most) {
  std::string out;
  size_t n = 0;
  while (!entries_.empty() && n < most) {
    Entry& e = entries_.front();
    if (n > 0 && out.size() + e.name.size() + e.payload.size() + 6 > budget) break;
    out += n == 0 ? "[[" : ",[";
    append_json_string(out, e.name);
    out += ',';
    out += e.payload;
    out += ']';
    if (e.feed != feeds_.end()) {
      auto& waiting = e.feed->second;
      waiting.pop_front();  // the oldest of its feed is the oldest of all of them
      if (waiting.empty()) feeds_.erase(e.feed);
    }
    entries_.pop_front();
    ++n;
  }
  if (n > 0) out += ']';
  if (taken != nullptr) *taken = n;
  return out;
}

}  // namespace hollin::bridge
