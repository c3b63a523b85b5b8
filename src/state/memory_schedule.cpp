/*
 * Writes schedules as JSON and reads them back strictly. Text goes through parse_tree, whose SAX
 * handler builds a Node tree that keeps repeated keys; values the library has already parsed are
 * copied into the same kind of tree by from_library. read_schedule then checks the tree against
 * one table of fields, by position for an array and by name for an object, and stops at the first
 * error. Writing goes through schedule_to_json, which fixes the key order for compact and pretty
 * output alike.
 */
#include "state/memory_schedule.h"

#include <charconv>
#include <limits>
#include <set>

#include "platform/strict_json.h"
#include "platform/unicode.h"

namespace hollin {
namespace {

using ojson = nlohmann::ordered_json;

constexpr JsonLimits kScheduleJsonLimits{128, kSchedulesMaxValues};

// A parsed JSON value that keeps what the library's own tree would lose: repeated keys, in
// document order, so that a repeated field is reported where it occurs.
struct Node;
// An object member. Held through a pointer-free wrapper so that Node is complete where the vector
// of members is instantiated (clang with libstdc++ insists on it).
struct Member {
  std::string first;
  std::vector<Node> value;  // exactly one element
  Node& second();
  const Node& second() const;
};

// `kind` says which of the other fields counts; the rest keep their defaults. The parser reports 7
// as Uint and -7 as Int, while a library value may hold 7 as either, so number readers must handle
// both.
struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
};

// front() needs that one element, so whoever builds a Member must supply it, as key() and
// from_library do.
Node& Member::second() { return value.front(); }
const Node& Member::second() const { return value.front(); }

// Receives the parser's events in document order. A handler that returns false stops the parse,
// and `root` is then incomplete and must not be used.
class TreeSax : public nlohmann::json_sax<ojson> {
 public:
  explicit TreeSax(JsonLimits limits) : budget_(limits) {}

  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    // Appended without looking for an equal key, which is what preserves duplicates. The one null
    // Node is a placeholder that place() overwrites when the member's value arrives.
    stack_.back()->members.push_back(Member{std::move(k), std::vector<Node>(1)});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Open containers. A container's address is stable while it is open: only its own vector grows.
  std::vector<Node*> stack_;
  // Where place() put the newest value, so that open() can push its address.
  Node* last_ = nullptr;
  // The tree is freed recursively, and every value costs a node: bounded nesting and values keep
  // hostile input from exhausting the stack or the memory.
  JsonBudget budget_;

  bool put(Node n) {
    if (!budget_.value(&error)) return false;
    place(std::move(n));
    return true;
  }
  // Stores a value where the innermost open container expects it. For {"a":[1]}: the object
  // becomes root, key() adds member a, the array lands in that member and is pushed, and 1 goes
  // into its items. In an object this relies on key() having run first, since members.back() needs
  // an element.
  void place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      last_ = &root;
    } else if (stack_.back()->kind == Node::Kind::Array) {
      stack_.back()->items.push_back(std::move(n));
      last_ = &stack_.back()->items.back();
    } else {
      stack_.back()->members.back().second() = std::move(n);
      last_ = &stack_.back()->members.back().second();
    }
  }
  bool open(Node::Kind kind) {
    if (!budget_.open(&error)) return false;
    Node n;
    n.kind = kind;
    // Placed before it is pushed: the stack needs the address of the node inside the tree, not of
    // the local `n`, which is gone on return.
    place(std::move(n));
    stack_.push_back(last_);
    return true;
  }
  bool close() {
    budget_.close();
    stack_.pop_back();
    return true;
  }
};

// Checks the encoding first, so that bad UTF-8 gets its own message instead of a syntax error.
Result<Node> parse_tree(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  TreeSax sax(kScheduleJsonLimits);
  // The final `true` refuses anything but whitespace after the value, so `[] x` fails.
  bool okay = ojson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // The message can be empty when a handler stopped the parse without giving a reason.
  if (!okay) return Err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

// Copies a library value, of either the sorted or the ordered JSON type, into Nodes so that
// read_schedule needs one implementation.
template <class Json>
Node from_library(const Json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.b = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::Int;
      n.i = v.template get<int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Uint;
      n.u = v.template get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.s = v.template get<std::string>();
      break;
    // Bytes become an array of unsigned numbers, so a type error calls them a sequence.
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::Array;
      for (auto byte : v.get_binary()) {
        Node b;
        b.kind = Node::Kind::Uint;
        b.u = byte;
        n.items.push_back(b);
      }
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& el : v) n.items.push_back(from_library(el));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), std::vector<Node>{from_library(it.value())}});
      break;
  }
  return n;
}

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes the shortest fixed-notation digits that read back as the same double. The buffer has room
// for the longest cases, about 309 digits before the point or some 325 after it.
std::string float_text(double f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string t = r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(f);
  // Marks whole numbers as floating point, 3 becoming "3.0"; the search for n or i leaves "nan"
  // and "inf" alone.
  if (t.find('.') == std::string::npos && t.find_first_of("ni") == std::string::npos) t += ".0";
  return t;
}

// How a value found is described in a type error.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::Uint: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Float: return "floating point `" + float_text(n.f) + "`";
    case Node::Kind::String: return "string " + debug_string(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// For a value of the wrong kind: "x" as intervalDays gives: invalid type: string "x", expected
// u32.
Err invalid_type(const Node& n, std::string_view expected) {
  return Err("invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}
// For the right kind out of range: 4294967296 as intervalDays gives: invalid value: integer
// `4294967296`, expected u32.
Err invalid_value(const Node& n, std::string_view expected) {
  return Err("invalid value: " + unexpected(n) + ", expected " + std::string(expected));
}

Status read_text(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.s;
  return ok();
}

Status read_opt_text(const Node& n, std::optional<std::string>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return ok();
  }
  // Read into a local first, so `out` keeps its old value when the type is wrong.
  std::string s;
  HOLLIN_TRY(read_text(n, s));
  out = std::move(s);
  return ok();
}

// Accepts 0 to 4294967295 from either integer kind. A float is a type error even when whole, so
// 7.0 is refused.
Status read_u32(const Node& n, uint32_t& out) {
  if (n.kind == Node::Kind::Uint) {
    if (n.u > std::numeric_limits<uint32_t>::max()) return invalid_value(n, "u32");
    out = static_cast<uint32_t>(n.u);
    return ok();
  }
  if (n.kind == Node::Kind::Int) {
    if (n.i < 0 || n.i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return invalid_value(n, "u32");
    out = static_cast<uint32_t>(n.i);
    return ok();
  }
  return invalid_type(n, "u32");
}

Status read_bool(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  out = n.b;
  return ok();
}

Status read_opt_i64(const Node& n, std::optional<int64_t>& out) {
  switch (n.kind) {
    case Node::Kind::Null:
      out.reset();
      return ok();
    case Node::Kind::Int:
      out = n.i;
      return ok();
    // The upper half of the unsigned range does not fit: 9223372036854775807 is taken, one more is
    // an invalid value.
    case Node::Kind::Uint:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(n, "i64");
      out = static_cast<int64_t>(n.u);
      return ok();
    default:
      return invalid_type(n, "i64");
  }
}

// The order is a contract: an index here is the case number in read_field and the position in the
// array form, and the first kRequired keys are the mandatory ones. A new key has to be added in
// all these places, along with the tens in read_schedule.
constexpr const char* kKeys[10] = {"pierPath",  "op",        "intervalDays", "enabled",   "startTime",
                                   "lastRunAt", "nextRunAt", "lastStatus",   "lastError", "running"};
constexpr size_t kRequired = 4;

Status read_field(MemorySchedule& s, size_t idx, const Node& n) {
  switch (idx) {
    case 0: return read_text(n, s.pierPath);
    case 1: return read_text(n, s.op);
    case 2: return read_u32(n, s.intervalDays);
    case 3: return read_bool(n, s.enabled);
    case 4: return read_text(n, s.startTime);
    case 5: return read_opt_i64(n, s.lastRunAt);
    case 6: return read_opt_i64(n, s.nextRunAt);
    case 7: return read_opt_text(n, s.lastStatus);
    case 8: return read_opt_text(n, s.lastError);
    case 9: return read_bool(n, s.running);
  }
  return Err("unknown field");
}

// Affects just the wording of the error for an array with too many elements.
enum class Source { Value, FileText };

Result<MemorySchedule> read_schedule(const Node& n, Source source) {
  // Defaults of the keys that may be left out.
  MemorySchedule s;
  // Set here so that a missing startTime reads as empty and a missing `running` as false, whatever
  // the struct's own initial values are.
  s.startTime.clear();
  s.running = false;
  if (n.kind == Node::Kind::Array) {
    const size_t len = n.items.size();
    // Array form: ["/p","pack",7,true] is enough, and the later fields keep their defaults.
    // Elements are read before a short length is noticed, so ["/p",5] reports the type of 5, not
    // the length 2.
    for (size_t i = 0; i < 10; ++i) {
      if (i >= len) {
        if (i < kRequired)
          return Err("invalid length " + std::to_string(len) + ", expected struct MemorySchedule with 10 elements");
        break;
      }
      HOLLIN_TRY(read_field(s, i, n.items[i]));
    }
    // Checked after the ten fields, so a wrong type among them is reported first.
    if (len > 10) {
      if (source == Source::FileText) return Err("trailing characters");
      return Err("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    }
    return s;
  }
  if (n.kind != Node::Kind::Object) return invalid_type(n, "struct MemorySchedule");
  // Tracks presence separately, because a field's value cannot tell a key left out from one given
  // with its default.
  bool seen[10] = {};
  // Unknown keys are remembered as well, so a second occurrence is refused although the value is
  // not looked at.
  std::set<std::string> seen_other;
  for (const Member& m : n.members) {
    const std::string& key = m.first;
    const Node& value = m.second();
    // Ten, one past the last index, stands for a key not in the table.
    size_t idx = 10;
    for (size_t i = 0; i < 10; ++i)
      if (key == kKeys[i]) idx = i;
    if (idx == 10) {
      // Other keys (a flag of the interface, say) are skipped whatever their value.
      if (!seen_other.insert(key).second) return Err("duplicate field `" + key + "`");
      continue;
    }
    // Tested before the value is read: a repeated key is reported as a duplicate even when its
    // second value has the wrong type. A null counts as an occurrence too.
    if (seen[idx]) return Err("duplicate field `" + key + "`");
    seen[idx] = true;
    HOLLIN_TRY(read_field(s, idx, value));
  }
  // Runs once all members are read and names the first gap in table order: {"op":"pack"} reports
  // pierPath.
  for (size_t i = 0; i < kRequired; ++i)
    if (!seen[i]) return Err(std::string("missing field `") + kKeys[i] + "`");
  return s;
}

// An empty optional is written as null instead of being left out; read_opt_text and read_opt_i64
// turn it back into empty.
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Invalid UTF-8 in a string is written as the replacement character; the library's default would
// throw. An indent of -1 puts everything on one line.
std::string dump(const ojson& j, int indent) { return j.dump(indent, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

// Returns the lower-case name, so "PACK" gives "pack", while " pack" gives none because spaces are
// not trimmed. read_schedule does not call this: it stores `op` as written.
std::optional<std::string> normalize_op(std::string_view op) {
  // Lower-casing needs valid UTF-8; an invalid text can be no operation anyway.
  if (!unicode::is_valid_utf8(op)) return std::nullopt;
  std::string lower = unicode::to_lower(op);
  if (lower == "pack" || lower == "meld" || lower == "roll" || lower == "chop") return lower;
  return std::nullopt;
}

// The ordered type keeps insertion order, so these lines fix the order of keys in the output. The
// names must match kKeys, or the reader would skip them as unknown.
ojson schedule_to_json(const MemorySchedule& s) {
  ojson o = ojson::object();
  o["pierPath"] = s.pierPath;
  o["op"] = s.op;
  o["intervalDays"] = s.intervalDays;
  o["enabled"] = s.enabled;
  o["startTime"] = s.startTime;
  o["lastRunAt"] = opt(s.lastRunAt);
  o["nextRunAt"] = opt(s.nextRunAt);
  o["lastStatus"] = opt(s.lastStatus);
  o["lastError"] = opt(s.lastError);
  o["running"] = s.running;
  return o;
}

std::string schedule_to_compact(const MemorySchedule& s) { return dump(schedule_to_json(s), -1); }

std::string schedules_to_compact(const std::vector<MemorySchedule>& list) {
  ojson arr = ojson::array();
  for (const auto& s : list) arr.push_back(schedule_to_json(s));
  return dump(arr, -1);
}

std::string schedules_to_pretty(const std::vector<MemorySchedule>& list) {
  ojson arr = ojson::array();
  for (const auto& s : list) arr.push_back(schedule_to_json(s));
  return dump(arr, 2);
}

Result<MemorySchedule> schedule_from_json_text(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::move(tree).take_error();
  return read_schedule(tree.value(), Source::Value);
}

Result<MemorySchedule> schedule_from_json(const nlohmann::json& value) {
  return read_schedule(from_library(value), Source::Value);
}

Result<MemorySchedule> schedule_from_json(const nlohmann::ordered_json& value) {
  return read_schedule(from_library(value), Source::Value);
}

// All or nothing: one bad entry fails the whole list, while an empty array gives an empty list.
Result<std::vector<MemorySchedule>> schedules_from_file_text(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::move(tree).take_error();
  const Node& root = tree.value();
  if (root.kind != Node::Kind::Array) return invalid_type(root, "a sequence");
  // Exactly kMaxSchedules entries still pass. Checking here comes before the reserve and before
  // any entry is read.
  if (root.items.size() > kMaxSchedules) return Err("more than " + std::to_string(kMaxSchedules) + " schedules");
  std::vector<MemorySchedule> out;
  out.reserve(root.items.size());
  for (const auto& el : root.items) {
    auto s = read_schedule(el, Source::FileText);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(s.value()));
  }
  return out;
}

}  // namespace hollin
