/*
 * Turns one text from the page into a PageCall that holds either the arguments or the error to
 * answer with. Text within the size limit is parsed whole and checked field by field. Text that is
 * marked, too large or unparseable goes through a SAX reader over its first bytes instead, which
 * recovers the id and command so that the refusal can still reach its caller.
 */
#include "bridge/page_call.h"

#include <algorithm>

namespace hollin::bridge {
namespace {

// Picks "id" and "cmd" of the top-level object and stops as soon as it has both; it never builds
// the arguments. The bridge script writes them first.
class HeadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<int64_t> id;
  std::optional<std::string> cmd;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && key_ == "id") id = v;
    return value_done();
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers here, so this is the usual path of an id; one above
    // INT64_MAX is ignored and leaves `id` empty.
    if (depth_ == 1 && key_ == "id" && v <= static_cast<uint64_t>(INT64_MAX)) id = static_cast<int64_t>(v);
    return value_done();
  }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == "cmd") cmd = v;
    return value_done();
  }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return ++depth_ <= 1 || !(id && cmd); }
  bool key(string_t& k) override {
    // Nested keys are not kept, and values count only at depth 1: in {"args":{"id":5}} the 5
    // arrives at depth 2 and is passed over.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return value_done();
  }
  // An array at the top level brings the depth to 1 and ends the parse, since such a text is no
  // call.
  bool start_array(std::size_t) override { return ++depth_ > 1 && !(id && cmd); }
  bool end_array() override {
    --depth_;
    return value_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value_done() { return !(id && cmd); }
  int depth_ = 0;
  std::string key_;
};

void read_head(std::string_view text, PageCall& call) {
  // The head of a call is short; the rest is never looked at.
  std::string_view start = text.substr(0, std::min<size_t>(text.size(), 4096));
  // The cut usually leaves broken JSON, so the parse result is dropped; what was read before the
  // break stays in `head`.
  HeadReader head;
  (void)nlohmann::json::sax_parse(start.begin(), start.end(), &head, nlohmann::json::input_format_t::json, false);
  call.id = head.id;
  if (head.cmd) call.cmd = *head.cmd;
}

std::string refused(const PageCall& call, const std::string& why) {
  if (call.cmd.empty()) return "invalid call: " + why;
  return "invalid args for command `" + call.cmd + "`: " + why;
}

}  // namespace

PageCall read_page_call(std::string_view text, size_t max_bytes) {
  PageCall call;
  // No JSON text can begin with the mark, so a real call is never mistaken for one.
  bool marked = !text.empty() && text.front() == kOversizedCallMark;
  if (marked || text.size() > max_bytes) {
    read_head(marked ? text.substr(1) : text, call);
    call.error = refused(call, "the call is larger than " + std::to_string(max_bytes) + " bytes");
    return call;
  }
  nlohmann::json msg = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (msg.is_discarded()) {
    read_head(text, call);
    call.error = refused(call, "the call could not be read as JSON text");
    return call;
  }
  if (!msg.is_object()) {
    call.error = refused(call, "not an object");
    return call;
  }
  // The id is taken before the other checks so that their refusals carry it.
  if (auto it = msg.find("id"); it != msg.end() && it->is_number_integer()) call.id = it->get<int64_t>();
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    call.error = refused(call, "no command name");
    return call;
  }
  call.cmd = cmd->get<std::string>();
  if (!call.id) {
    call.error = refused(call, "the call has no id");
    return call;
  }
  if (auto it = msg.find("args"); it != msg.end()) call.args = std::move(*it);
  return call;
}

}  // namespace hollin::bridge
