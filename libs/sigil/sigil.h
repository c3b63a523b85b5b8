// The sigil renderer: a ship name in @p form ("~zod", "~sampel-palnet") to the text of a one-line
// SVG document drawing one symbol per three-letter phoneme. Pure functions: no state, no files, no
// threads; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hollin::sigil {

struct SigilOptions {
  std::string foreground = "white";  // fill of the shapes, and the foreground slot
  std::string background = "black";  // the background square, detail strokes, the background slot
  uint32_t size = 128;               // displayed width and height in pixels
  bool margin = true;                // shrink the grid and centre it in a border of background
  bool icon = false;                 // every element with stroke width 0.8, else base shapes only
};

class SigilError {
 public:
  enum class Kind {
    Empty,
    MissingTilde,
    InvalidCharacter,
    InvalidPhonemeLength,
    InvalidSeparator,
    SymbolIndexOutOfRange,
    UnsupportedSymbolCount,
    MissingSymbol,
  };

  static SigilError empty() { return SigilError(Kind::Empty); }
  static SigilError missing_tilde() { return SigilError(Kind::MissingTilde); }
  static SigilError invalid_character(char32_t c);
  static SigilError invalid_phoneme_length() { return SigilError(Kind::InvalidPhonemeLength); }
  static SigilError invalid_separator() { return SigilError(Kind::InvalidSeparator); }
  static SigilError symbol_index_out_of_range(size_t index, size_t count);
  static SigilError unsupported_symbol_count(size_t count);
  static SigilError missing_symbol(std::string_view phoneme);

  Kind kind() const { return kind_; }
  char32_t character() const { return character_; }  // InvalidCharacter
  size_t index() const { return index_; }             // SymbolIndexOutOfRange
  size_t count() const { return count_; }             // SymbolIndexOutOfRange, UnsupportedSymbolCount
  const std::string& phoneme() const { return phoneme_; }  // MissingSymbol

  // The message shown to the user, e.g. "@p value must start with '~'".
  std::string display() const;

  bool operator==(const SigilError&) const = default;

 private:
  explicit SigilError(Kind k) : kind_(k) {}
  Kind kind_;
  char32_t character_ = 0;
  size_t index_ = 0;
  size_t count_ = 0;
  std::string phoneme_;
};

// The SVG text of a sigil, or why there is none.
class [[nodiscard]] SigilResult {
 public:
  SigilResult(std::string svg) : v_(std::move(svg)) {}  // NOLINT: implicit on purpose
  SigilResult(SigilError err) : v_(std::move(err)) {}   // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const std::string& value() const& { return std::get<0>(v_); }
  std::string&& value() && { return std::get<0>(std::move(v_)); }
  const SigilError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::string, SigilError> v_;
};

// Validates `patp` exactly as given (no trimming) and draws its sigil. No partial document is ever
// returned.
SigilResult sigil_with_options(std::string_view patp, const SigilOptions& options);

// The text of every computed number in the document: "%.12f" correctly rounded, trailing zeros and
// a trailing '.' removed, "-0" written as "0". 1.0 -> "1", 0.8300000000000001 -> "0.83".
std::string format_number(double value);

// A transform attribute value: "translate(x y)" unless the pair is absent or both are exactly zero,
// then "scale(s)" when with_scale, joined by one blank; the empty text when there are no parts.
std::string transform(std::optional<std::pair<double, double>> translate, bool with_scale, double scale);

struct Attr {
  std::string_view name;
  std::string_view value;
};

// The tag name followed by ` name="value"` for each attribute, without the angle brackets. Values
// are escaped (& " < > only); names are written as given.
std::string open_tag(std::string_view name, std::span<const Attr> attributes);
std::string open_tag(std::string_view name, std::initializer_list<Attr> attributes);

// "<open tag>inner</name>", always with an end tag; the inner text is written as given.
std::string element(std::string_view name, std::span<const Attr> attributes, std::string_view inner);
std::string element(std::string_view name, std::initializer_list<Attr> attributes, std::string_view inner);

}  // namespace hollin::sigil
