#include "bridge/event_queue.h"

#include "bridge/events.h"
#include "platform/json_text.h"

namespace hollin::bridge {

void EventQueue::push(std::string_view name, std::string payload_json, std::string_view feed) {
  auto f = feeds_.end();
  if (!feed.empty()) {
    f = feeds_.find(feed);
    if (f == feeds_.end()) f = feeds_.emplace(std::string(feed), std::deque<Entries::iterator>{}).first;
  } else if (auto subject = events::newest_state_subject(name, payload_json)) {
    push_newest(name, *subject, std::move(payload_json));
    return;
  } else if (auto chunk = events::progress_chunk_length(name, payload_json)) {
    push_summed(name, *chunk, std::move(payload_json));
    return;
  } else {
    // No state or progress that waits may now take in one sent after this event.
    for (auto& waiting : newest_) waiting.second->state = newest_.end();
    newest_.clear();
    for (auto& waiting : summed_) waiting.second->sum = summed_.end();
    summed_.clear();
  }
  auto it = entries_.insert(entries_.end(),
                            Entry{std::string(name), std::move(payload_json), f, newest_.end(), summed_.end()});
  if (f == feeds_.end()) return;
  auto& waiting = f->second;
  waiting.push_back(it);
  if (waiting.size() > feed_most_) {
    entries_.erase(waiting.front());
    waiting.pop_front();
    ++dropped_;
  }
}

void EventQueue::push_newest(std::string_view name, std::string_view subject, std::string payload_json) {
  std::string key;
  key.reserve(name.size() + 1 + subject.size());
  key.append(name).append(1, '\0').append(subject);
  if (auto s = newest_.find(key); s != newest_.end()) {
    s->second->payload = std::move(payload_json);
    ++dropped_;
    return;
  }
  auto it = entries_.insert(entries_.end(), Entry{std::string(name), std::move(payload_json), feeds_.end(),
                                                  newest_.end(), summed_.end()});
  it->state = newest_.emplace(std::move(key), it).first;
}

void EventQueue::push_summed(std::string_view name, uint64_t chunk, std::string payload_json) {
  if (auto s = summed_.find(name); s != summed_.end()) {
    Entry& waiting = *s->second;
    waiting.chunks += chunk;
    waiting.payload = events::updater_progress(waiting.chunks).dump();
    ++dropped_;
    return;
  }
  auto it = entries_.insert(entries_.end(), Entry{std::string(name), std::move(payload_json), feeds_.end(),
                                                  newest_.end(), summed_.end(), chunk});
  it->sum = summed_.emplace(std::string(name), it).first;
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
    if (e.state != newest_.end()) newest_.erase(e.state);
    if (e.sum != summed_.end()) summed_.erase(e.sum);
    entries_.pop_front();
    ++n;
  }
  if (n > 0) out += ']';
  if (taken != nullptr) *taken = n;
  return out;
}

}  // namespace hollin::bridge
