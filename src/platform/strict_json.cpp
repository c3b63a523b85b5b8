#include "platform/strict_json.h"

#include <set>
#include <vector>

namespace hollin {
namespace {

using ojson = nlohmann::ordered_json;

class StrictSax : public nlohmann::json_sax<ojson> {
 public:
  ojson root;
  std::string error;

  bool null() override { return put(ojson(nullptr)); }
  bool boolean(bool v) override { return put(ojson(v)); }
  bool number_integer(number_integer_t v) override { return put(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(ojson(v)); }
  bool string(string_t& v) override { return put(ojson(v)); }
  bool binary(binary_t& v) override { return put(ojson::binary(v)); }
  bool start_object(std::size_t) override {
    if (!put(ojson::object())) return false;
    frames_.push_back({current(), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    f.pending_key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(ojson::array())) return false;
    frames_.push_back({current(), {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  struct Frame {
    ojson* node;
    std::set<std::string> keys;
    std::string pending_key;
  };
  ojson* last_ = nullptr;
  ojson* current() { return last_; }

  bool put(ojson v) {
    if (frames_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      last_ = &f.node->back();
    } else {
      (*f.node)[f.pending_key] = std::move(v);
      last_ = &(*f.node)[f.pending_key];
    }
    return true;
  }
  std::vector<Frame> frames_;
};

}  // namespace

Result<nlohmann::ordered_json> parse_strict_json(std::string_view text) {
  StrictSax sax;
  bool okay = ojson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!okay) return Err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace hollin
