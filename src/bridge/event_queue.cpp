#include "bridge/event_queue.h"

#include "bridge/events.h"
#include "platform/json_text.h"

namespace hollin::bridge {

void EventQueue::push(std::string_view name, std::string_view payload_json, std::string_view feed) {
  if (!feed.empty()) {
    push_feed(name, payload_json, feed);
    return;
  }
  if (auto subject = events::newest_state_subject(name, payload_json)) {
    push_newest(name, *subject, std::string(payload_json));
    return;
  }
  if (auto chunk = events::progress_chunk_length(name, payload_json)) {
    push_summed(name, *chunk, std::string(payload_json));
    return;
  }
  // No state or progress that waits may now take in one sent after this event.
  for (auto& waiting : newest_) waiting.second->state = newest_.end();
  newest_.clear();
  for (auto& waiting : summed_) waiting.second->sum = summed_.end();
  summed_.clear();
  entries_.push_back(Entry{std::string(name), std::string(payload_json), feeds_.end(), newest_.end(), summed_.end()});
  ++size_;
}

void EventQueue::push_feed(std::string_view name, std::string_view payload_json, std::string_view feed) {
  auto f = feeds_.find(feed);
  if (f == feeds_.end()) f = feeds_.emplace(std::string(feed), Waiting{}).first;
  // The run at the end of the line takes the event, unless another event came after it.
  if (entries_.empty() || entries_.back().feed != f || entries_.back().name != name) {
    Entry& run = entries_.emplace_back(Entry{std::string(name), " ", f, newest_.end(), summed_.end()});
    run.head.push_back('[');
    append_json_string(run.head, name);
    run.head += ',';
    f->second.runs.push_back(std::prev(entries_.end()));
  }
  Entry& run = entries_.back();
  run.starts.push_back(run.payload.size());
  run.payload += run.head;
  run.payload += payload_json;
  run.payload += "],";
  ++f->second.events;
  ++size_;
  if (f->second.events > feed_most_) drop_oldest(f);
}

void EventQueue::drop_oldest(Feeds::iterator f) {
  Waiting& waiting = f->second;
  auto oldest = waiting.runs.front();  // the oldest of its feed is the oldest of all of them
  Entry& run = *oldest;
  ++run.first;
  --waiting.events;
  --size_;
  ++dropped_;
  if (run.first == run.starts.size()) {
    entries_.erase(oldest);
    waiting.runs.pop_front();
    if (waiting.runs.empty()) feeds_.erase(f);
  } else if (2 * run.first >= run.starts.size()) {
    // The text of the events let go goes once they are half the run, so that a run that is not
    // taken for a long time stays within twice what waits.
    const size_t cut = run.starts[run.first] - 1;  // the spare byte stays
    run.payload.erase(1, cut);
    run.starts.erase(run.starts.begin(), run.starts.begin() + static_cast<std::ptrdiff_t>(run.first));
    for (size_t& at : run.starts) at -= cut;
    run.first = 0;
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
  ++size_;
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
  ++size_;
}

size_t EventQueue::text_bytes() const {
  size_t bytes = 0;
  for (const Entry& e : entries_) bytes += e.name.size() + e.payload.size();
  return bytes;
}

std::string EventQueue::take(size_t budget, size_t* taken, size_t most) {
  std::string out;
  size_t n = 0;
  while (!entries_.empty() && n < most) {
    Entry& e = entries_.front();
    if (e.feed != feeds_.end()) {
      // As many of the run's events as fit, in one copy.
      auto end_of = [&e](size_t i) { return i + 1 < e.starts.size() ? e.starts[i + 1] : e.payload.size(); };
      size_t to = e.first, bytes = out.size();
      for (; to < e.starts.size() && n < most; ++to, ++n) {
        const size_t element = end_of(to) - e.starts[to] - 1;  // without its comma
        if (n > 0 && bytes + element + 1 > budget) break;
        bytes += element + 1;
      }
      if (to == e.first) break;
      if (out.empty() && e.first == 0 && to == e.starts.size()) {
        // The whole run opens the batch: its text is the batch's, without a copy.
        out = std::move(e.payload);
        out.front() = '[';
        out.pop_back();
      } else {
        out += out.empty() ? '[' : ',';
        out.append(e.payload, e.starts[e.first], end_of(to - 1) - e.starts[e.first] - 1);
      }
      Waiting& waiting = e.feed->second;
      waiting.events -= to - e.first;
      size_ -= to - e.first;
      if (to < e.starts.size()) {
        e.first = to;
        break;
      }
      waiting.runs.pop_front();
      if (waiting.runs.empty()) feeds_.erase(e.feed);
      entries_.pop_front();
      continue;
    }
    if (n > 0 && out.size() + e.name.size() + e.payload.size() + 6 > budget) break;
    out += n == 0 ? "[[" : ",[";
    append_json_string(out, e.name);
    out += ',';
    out += e.payload;
    out += ']';
    if (e.state != newest_.end()) newest_.erase(e.state);
    if (e.sum != summed_.end()) summed_.erase(e.sum);
    entries_.pop_front();
    --size_;
    ++n;
  }
  if (n > 0) out += ']';
  if (taken != nullptr) *taken = n;
  return out;
}

}  // namespace hollin::bridge
