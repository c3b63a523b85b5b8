// The events waiting for the page, in the order they were sent, with a bound on what waits.
//
// Three kinds of event wait here:
//  - A feed is a stream of events of which the page keeps only the newest few: a ship's log lines,
//    keyed by its pier path (the page keeps a ship's newest 301 lines). Of a feed's events that
//    still wait, only that many are kept; an older one is dropped when a newer one comes, since the
//    page would drop it on arrival anyway. Whoever needs every line keeps it elsewhere (the log file).
//  - An event that tells only the newest state of something (a download's progress, a ship's size)
//    keeps only its newest payload per key while it waits: the newer payload takes the place in
//    line of the one it replaces, so it is never held back behind what came after that one (a
//    steady stream of them cannot starve). It replaces only a payload sent after the last event
//    that must arrive: what the page learns from those events (a ship that exited, then came up
//    again) stays in the order it happened, and each state stands where it stood among them.
//  - An event that only adds to a count the page keeps (the self-update's progress, one per chunk
//    received, which the page adds up) is summed while it waits: a newer one adds its chunk to the
//    one of its channel that waits, in that one's place in line, under the same rule as a newest
//    state, so that the page's total stays the same.
//  - Every other event must arrive: it waits whole, in order.
// However fast events come and however slowly the page takes its batches, what waits stays within
// a feed's bound per feed, and one event per key of a newest state and one per progress channel
// between two events that must arrive, besides those.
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
#include <vector>

namespace hollin::bridge {

// The lines of a ship that the page keeps: its newest 300 and the one added after them.
inline constexpr size_t kPageLogLines = 301;

class EventQueue {
 public:
  explicit EventQueue(size_t feed_most = kPageLogLines) : feed_most_(feed_most) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // `payload_json` is the event's payload as JSON text. With a non-empty `feed` the event belongs
  // to that feed; without, the event's name tells whether it tells a newest state, and of what
  // (events::newest_state_subject), or must arrive. A feed's events that follow one another with
  // nothing in between wait as one run of batch text, so that a flood of lines costs no
  // allocation for each line, here or where they are taken.
  void push(std::string_view name, std::string_view payload_json, std::string_view feed = {});

  // Takes the oldest events, as many as fit in `budget` bytes of JSON (always at least one) and
  // at most `most`, as the JSON array [[name, payload], ...]; `*taken` tells how many. Empty text
  // when none wait.
  std::string take(size_t budget, size_t* taken = nullptr, size_t most = SIZE_MAX);

  bool empty() const { return entries_.empty(); }
  // The events that wait.
  size_t size() const { return size_; }
  // Events dropped, replaced or summed into another while they waited, for tests and benchmarks.
  size_t dropped() const { return dropped_; }
  // The text the waiting events take here, for tests.
  size_t text_bytes() const;

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  // The waiting runs of a feed, oldest first, and how many events they hold; a feed with none
  // waiting has no key.
  struct Waiting {
    std::deque<Entries::iterator> runs;
    size_t events = 0;
  };
  using Feeds = std::map<std::string, Waiting, std::less<>>;
  // The waiting newest state that a newer payload may still replace, by name and subject; the
  // waiting progress that a newer one may still add to, by name.
  using Newest = std::map<std::string, Entries::iterator, std::less<>>;
  struct Entry {
    std::string name;
    // JSON; of a run, one spare byte and then its events as the batch holds them, each
    // `[name,payload],`, so that a batch of one whole run is the run's own text
    std::string payload;
    Feeds::iterator feed;    // feeds_.end(): none; else this is a run of that feed
    Newest::iterator state;  // newest_.end(): none, or no longer replaceable
    Newest::iterator sum;    // summed_.end(): none, or no longer added to
    uint64_t chunks = 0;     // of a summed progress: the sum it carries
    // Of a run: where each of its events starts in `payload`, the first that still waits, and
    // what each starts with (`[name,`).
    std::vector<size_t> starts;
    size_t first = 0;
    std::string head;
  };

  // An event that tells the newest state of `subject`: a payload of the same name and subject
  // waits at most once between two events that must arrive.
  void push_newest(std::string_view name, std::string_view subject, std::string payload_json);
  // A progress message of `chunk` bytes: one per name waits between two events that must arrive.
  void push_summed(std::string_view name, uint64_t chunk, std::string payload_json);
  void push_feed(std::string_view name, std::string_view payload_json, std::string_view feed);
  // Lets the oldest waiting event of the feed go.
  void drop_oldest(Feeds::iterator f);

  size_t feed_most_;
  Entries entries_;
  Feeds feeds_;
  Newest newest_;
  Newest summed_;
  size_t size_ = 0;
  size_t dropped_ = 0;
};

}  // namespace hollin::bridge
