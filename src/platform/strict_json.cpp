#include "platform/strict_json.h"

#include <random>
#include <vector>

#include "platform/siphash.h"

namespace hollin {

bool JsonBudget::value(std::string* error) {
  if (values_ == limits_.max_values) {
    *error = "too many values (more than " + std::to_string(limits_.max_values) + ")";
    return false;
  }
  ++values_;
  return true;
}

bool JsonBudget::open(std::string* error) {
  if (depth_ == limits_.max_depth) {
    *error = "recursion limit exceeded";
    return false;
  }
  if (!value(error)) return false;
  ++depth_;
  return true;
}

namespace {

using ojson = nlohmann::ordered_json;
// The members of an object in document order (the library keeps them in a plain vector, and its
// own lookups walk it from the start).
using Members = ojson::object_t;

// The keys of one open object, found through a hash of their text. The hash is keyed per process,
// so that no text can be made to collide on purpose.
class KeyIndex {
 public:
  // Indexes the newest member; false when an earlier member has the same key.
  bool add(const Members& members) {
    const size_t n = members.size() - 1;
    if ((n + 1) * 2 > slots_.size()) rebuild(members, n);
    return place(members, n);
  }

 private:
  static constexpr uint64_t kIndexBits = 32;
  static constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;

  static uint64_t hash(std::string_view key) {
    static const auto keys = [] {
      std::random_device rd;
      return std::pair<uint64_t, uint64_t>((uint64_t(rd()) << 32) | rd(), (uint64_t(rd()) << 32) | rd());
    }();
    SipHasher13 h(keys.first, keys.second);
    h.write(key.data(), key.size());
    return h.finish();
  }
  // Slots hold the hash's high bits beside the member's index + 1; 0 is free.
  bool place(const Members& members, size_t n) {
    const std::string_view key = members.begin()[n].first;
    const uint64_t h = hash(key);
    const uint64_t tag = h & ~kIndexMask;
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        slots_[i] = tag | (n + 1);
        return true;
      }
      if ((s & ~kIndexMask) == tag && members.begin()[(s & kIndexMask) - 1].first == key) return false;
    }
  }
  // Room for twice the members, with the first n placed again.
  void rebuild(const Members& members, size_t n) {
    size_t size = 16;
    while (size < (n + 1) * 4) size *= 2;
    slots_.assign(size, 0);
    for (size_t k = 0; k < n; ++k) place(members, k);
  }

  std::vector<uint64_t> slots_;
};

class StrictSax : public nlohmann::json_sax<ojson> {
 public:
  explicit StrictSax(JsonLimits limits) : budget_(limits) {}

  ojson root;
  std::string error;

  bool null() override { return put(ojson(nullptr)); }
  bool boolean(bool v) override { return put(ojson(v)); }
  bool number_integer(number_integer_t v) override { return put(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(ojson(v)); }
  bool string(string_t& v) override { return put(ojson(std::move(v))); }
  bool binary(binary_t& v) override { return put(ojson::binary(v)); }
  bool start_object(std::size_t) override { return open(ojson::object()); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // The member goes in at once, its value filled in when it comes, so that the index can
    // compare keys where they are kept.
    Members& members = f.node->get_ref<Members&>();
    members.emplace_back(std::move(k), nullptr);
    if (!f.keys.add(members)) {
      error = "duplicate field `" + members.back().first + "`";
      return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ojson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  struct Frame {
    ojson* node;
    KeyIndex keys;  // objects only
  };

  // Where the value just read goes. A container's address is stable while it is open: only its
  // own members grow.
  ojson* put_slot(ojson v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    ojson& parent = *frames_.back().node;
    if (parent.is_array()) {
      auto& items = parent.get_ref<ojson::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    ojson& slot = parent.get_ref<Members&>().back().second;
    slot = std::move(v);
    return &slot;
  }
  bool put(ojson v) {
    if (!budget_.value(&error)) return false;
    put_slot(std::move(v));
    return true;
  }
  bool open(ojson container) {
    if (!budget_.open(&error)) return false;
    frames_.push_back({put_slot(std::move(container)), {}});
    return true;
  }
  bool close() {
    budget_.close();
    frames_.pop_back();
    return true;
  }

  JsonBudget budget_;
  std::vector<Frame> frames_;
};

}  // namespace

Result<nlohmann::ordered_json> parse_strict_json(std::string_view text, JsonLimits limits) {
  StrictSax sax(limits);
  bool okay = ojson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!okay) return Err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace hollin
