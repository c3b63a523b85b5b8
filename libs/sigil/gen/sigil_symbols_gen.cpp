// Build-time generator: turns sigil-symbols.jsonl into the C++ source of the static symbol table, so
// the program carries the artwork as read-only data and never parses JSON at run time.
//
// Usage: sigil_symbols_gen <input.jsonl> <output.cpp>
//
// Input, one object a line: {"phoneme": "bac", "elements": [[tag, [[name, value], ...]], ...]},
// where a value "FG" / "BG" stands for the foreground / background colour slot.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

enum class Slot { Text, Foreground, Background };

struct Attribute {
  std::string name;
  Slot slot;
  std::string text;
};

struct Element {
  std::string tag;
  std::vector<Attribute> attributes;
};

struct Entry {
  std::string phoneme;
  std::vector<Element> elements;
};

struct Chunk {
  std::string text;
  Slot then;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  std::cerr << "sigil_symbols_gen: " << where << ": " << what << "\n";
  std::exit(1);
}

bool is_name(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || (c >= '0' && c <= '9'); });
}

// The same escaping the renderer applies to attribute values.
std::string escape_attribute(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A C++ string literal with its length, as a std::string_view expression.
std::string literal(const std::string& s) {
  std::string out = "std::string_view{\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  out += "\", " + std::to_string(s.size()) + "}";
  return out;
}

const char* slot_name(Slot s) {
  switch (s) {
    case Slot::Text: return "ValueSlot::Text";
    case Slot::Foreground: return "ValueSlot::Foreground";
    case Slot::Background: return "ValueSlot::Background";
  }
  return "";
}

Entry parse_line(const std::string& line, const std::string& where) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    fail(where, e.what());
  }
  if (!j.is_object() || j.size() != 2 || !j.contains("phoneme") || !j.contains("elements"))
    fail(where, "expected an object with \"phoneme\" and \"elements\"");
  Entry e;
  if (!j["phoneme"].is_string()) fail(where, "phoneme is not a text");
  e.phoneme = j["phoneme"].get<std::string>();
  if (e.phoneme.size() != 3 ||
      !std::all_of(e.phoneme.begin(), e.phoneme.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    fail(where, "phoneme \"" + e.phoneme + "\" is not three lowercase letters");
  const auto& els = j["elements"];
  if (!els.is_array() || els.empty()) fail(where, "elements must be a non-empty array");
  for (const auto& el : els) {
    if (!el.is_array() || el.size() != 2 || !el[0].is_string() || !el[1].is_array())
      fail(where, "an element must be [tag, [[name, value], ...]]");
    Element out;
    out.tag = el[0].get<std::string>();
    static const std::set<std::string> tags = {"path", "circle", "line", "rect"};
    if (!tags.count(out.tag)) fail(where, "unknown tag \"" + out.tag + "\"");
    for (const auto& a : el[1]) {
      if (!a.is_array() || a.size() != 2 || !a[0].is_string() || !a[1].is_string())
        fail(where, "an attribute must be [name, value]");
      Attribute attr;
      attr.name = a[0].get<std::string>();
      if (!is_name(attr.name)) fail(where, "bad attribute name \"" + attr.name + "\"");
      std::string v = a[1].get<std::string>();
      if (v == "FG") {
        attr.slot = Slot::Foreground;
      } else if (v == "BG") {
        attr.slot = Slot::Background;
      } else {
        attr.slot = Slot::Text;
        attr.text = std::move(v);
      }
      out.attributes.push_back(std::move(attr));
    }
    e.elements.push_back(std::move(out));
  }
  return e;
}

// Cuts the SVG text of elements [0, n) into chunks ending at each colour slot.
std::vector<Chunk> chunks_of(const Entry& e, size_t n) {
  std::vector<Chunk> out;
  std::string cur;
  for (size_t i = 0; i < n; ++i) {
    const Element& el = e.elements[i];
    cur += '<';
    cur += el.tag;
    for (const Attribute& a : el.attributes) {
      cur += ' ';
      cur += a.name;
      cur += "=\"";
      if (a.slot == Slot::Text) {
        cur += escape_attribute(a.text);
      } else {
        out.push_back({cur, a.slot});
        cur.clear();
      }
      cur += "\"";
    }
    cur += "/>";
  }
  out.push_back({cur, Slot::Text});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sigil_symbols_gen <input.jsonl> <output.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) fail(argv[1], "cannot open");
  std::map<std::string, Entry> entries;  // sorted by phoneme
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    std::string where = std::string(argv[1]) + ":" + std::to_string(n);
    Entry e = parse_line(line, where);
    std::string key = e.phoneme;
    if (!entries.emplace(key, std::move(e)).second) fail(where, "duplicate phoneme \"" + key + "\"");
  }
  if (entries.size() != 512) fail(argv[1], "expected 512 entries, found " + std::to_string(entries.size()));

  std::ostringstream os;
  os << "// Generated by sigil_symbols_gen from sigil-symbols.jsonl; do not edit.\n"
        "//\n"
        "// Sigil symbol artwork: Copyright (c) 2020 Fang; derived from the sigil designs,\n"
        "// Copyright (c) 2019 Tlon. MIT licence; see libs/sigil/NOTICE.\n\n"
        "#include <string_view>\n\n#include \"sigil/symbol_data.h\"\n\n"
        "namespace hollin::sigil::detail {\nnamespace {\n\n";

  std::vector<std::string> attr_rows, element_rows, entry_rows, key_rows, form_rows, chunk_rows;
  size_t attr_count = 0, element_count = 0;
  for (const auto& [key, e] : entries) {
    size_t first_element = element_count;
    for (const Element& el : e.elements) {
      size_t first_attr = attr_count;
      for (const Attribute& a : el.attributes) {
        attr_rows.push_back("{" + literal(a.name) + ", " + slot_name(a.slot) + ", " + literal(a.text) + "}");
        ++attr_count;
      }
      element_rows.push_back("{" + literal(el.tag) + ", std::span<const SymbolAttribute>(kAttributes + " +
                             std::to_string(first_attr) + ", " + std::to_string(el.attributes.size()) + ")}");
      ++element_count;
    }
    entry_rows.push_back("{" + literal(key) + ", std::span<const SymbolElement>(kElements + " +
                         std::to_string(first_element) + ", " + std::to_string(e.elements.size()) + ")}");
    // A plain reference: clang 14 cannot capture a structured binding in a lambda.
    const std::string& k = key;
    key_rows.push_back("0x" + [&] {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%06x", (unsigned(uint8_t(k[0])) << 16) | (unsigned(uint8_t(k[1])) << 8) | unsigned(uint8_t(k[2])));
      return std::string(buf);
    }());
    std::string forms = "{";
    for (int pass = 0; pass < 2; ++pass) {
      const size_t n = pass == 0 ? 1 : e.elements.size();
      std::vector<Chunk> cs = chunks_of(e, n);
      size_t literal_bytes = 0, fg = 0, bg = 0;
      for (const Chunk& c : cs) {
        literal_bytes += c.text.size();
        fg += c.then == Slot::Foreground;
        bg += c.then == Slot::Background;
        chunk_rows.push_back("{" + literal(c.text) + ", " + slot_name(c.then) + "}");
      }
      if (chunk_rows.size() > 65535 || fg > 255 || bg > 255) fail(argv[1], "table too large for its index types");
      forms += "{" + std::to_string(chunk_rows.size() - cs.size()) + ", " + std::to_string(cs.size()) + ", " +
               std::to_string(literal_bytes) + ", " + std::to_string(fg) + ", " + std::to_string(bg) + "}";
      forms += pass == 0 ? ", " : "}";
    }
    form_rows.push_back(forms);
  }

  auto emit = [&](const std::string& decl, const std::vector<std::string>& rows) {
    os << decl << " = {\n";
    for (const auto& r : rows) os << "    " << r << ",\n";
    os << "};\n\n";
  };
  emit("constexpr SymbolAttribute kAttributes[" + std::to_string(attr_rows.size()) + "]", attr_rows);
  emit("constexpr SymbolElement kElements[" + std::to_string(element_rows.size()) + "]", element_rows);
  os << "}  // namespace\n\n";
  emit("constexpr SymbolEntry kEntries[kSymbolCount]", entry_rows);
  emit("constexpr uint32_t kKeys[kSymbolCount]", key_rows);
  emit("constexpr SymbolForms kForms[kSymbolCount]", form_rows);
  emit("constexpr Chunk kChunks[" + std::to_string(chunk_rows.size()) + "]", chunk_rows);
  os << "}  // namespace hollin::sigil::detail\n";

  // Written whole or not at all, so an interrupted build never leaves half a table.
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << os.str();
    if (!out.flush()) fail(tmp, "cannot write");
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) fail(argv[2], "cannot rename into place");
  return 0;
}
