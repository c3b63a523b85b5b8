// The events waiting for the page, in the order they were sent, with a bound on what waits.
//
// A feed is a stream of events of which the page keeps only the newest few: a ship's log lines,
// keyed by its pier path (the page keeps a ship's newest 301 lines). Of a feed's events that still
// wait, only that many are kept; an older one is dropped when a newer one comes, since the page
// would drop it on arrival anyway. However fast a ship prints and however slowly the page takes
// its batches, what waits stays within that many events per feed (and whatever else was sent),
// while every other event waits whole. Whoever needs every line keeps it elsewhere (the log file).
//
// Not thread-safe: the shell guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>

namespace hollin::bridge {

// The lines of a ship that the page keeps: its newest 300 and the one added after them.
inline constexpr size_t kPageLogLines = 301;

class EventQueue {
 public:
  explicit EventQueue(size_t feed_most = kPageLogLines) : feed_most_(feed_most) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // `payload_json` is the event's payload as JSON text. With a non-empty `feed` the event belongs
  // to that feed.
  void push(std::string_view name, std::string payload_json, std::string_view feed = {});

  // Takes the oldest events, as many as fit in `budget` bytes of JSON (always at least one) and
  // at most `most`, as the JSON array [[name, payload], ...]; `*taken` tells how many. Empty text
  // when none wait.
  std::string take(size_t budget, size_t* taken = nullptr, size_t most = SIZE_MAX);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Events of feeds dropped so far, for tests and benchmarks.
  size_t dropped() const { return dropped_; }

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  // The waiting events of each feed, oldest first; a feed with none waiting has no key.
  using Feeds = std::map<std::string, std::deque<Entries::iterator>, std::less<>>;
  struct Entry {
    std::string name;
    std::string payload;   // JSON
    Feeds::iterator feed;  // feeds_.end(): none
  };

  size_t feed_most_;
  Entries entries_;
  Feeds feeds_;
  size_t dropped_ = 0;
};

}  // namespace hollin::bridge
