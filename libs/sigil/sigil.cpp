/*
 * Turns a @p text into an SVG picture made of a grid of symbols. The renderer at the end checks
 * the text, cuts it into three-letter phonemes, picks a layout for their number and resolves each
 * phoneme to an index into the symbol tables, so errors come back before any output is built. It
 * then adds up the length of the document and writes it in one pass by joining fixed markup,
 * colours and prepared chunks of artwork. The number, transform and escaping helpers above serve
 * both the renderer and the public tag functions, and the outer transforms and the padding symbol
 * are worked out on first use and kept.
 */
#include "sigil/sigil.h"

#include <array>
#include <charconv>

#include "sigil/symbol_data.h"

namespace hollin::sigil {

// ---- errors ----------------------------------------------------------------------------------

SigilError SigilError::invalid_character(char32_t c) {
  SigilError e(Kind::InvalidCharacter);
  e.character_ = c;
  return e;
}

SigilError SigilError::symbol_index_out_of_range(size_t index, size_t count) {
  SigilError e(Kind::SymbolIndexOutOfRange);
  e.index_ = index;
  e.count_ = count;
  return e;
}

SigilError SigilError::unsupported_symbol_count(size_t count) {
  SigilError e(Kind::UnsupportedSymbolCount);
  e.count_ = count;
  return e;
}

// The phoneme is copied because the renderer passes a view into its own stack buffer, which is
// gone by the time the caller reads the error.
SigilError SigilError::missing_symbol(std::string_view phoneme) {
  SigilError e(Kind::MissingSymbol);
  e.phoneme_ = std::string(phoneme);
  return e;
}

namespace {

// Picks the sequence length by the size of the code point: U+00E9 takes the second branch and
// becomes the bytes C3 A9. It does not check for surrogates or values above U+10FFFF, and
// decode_at never yields either.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes the UTF-8 character at text[i]; an ill-formed sequence reads as U+FFFD.
char32_t decode_at(std::string_view text, size_t i) {
  // Reading past the end gives 0, which is not a continuation byte, so a sequence cut off by the
  // end of the text fails the cont checks.
  auto byte = [&](size_t k) -> unsigned { return k < text.size() ? uint8_t(text[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(i);
  if (b0 < 0x80) return b0;
  // Two-byte leads start at C2, since C0 and C1 could only encode characters that fit in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) return ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte has a narrower range after two leads: E0 needs at least A0, which shuts out
    // overlong forms, and ED allows at most 9F, which shuts out the surrogates D800 to DFFF.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2))
      return ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise F0 needs at least 90 to rule out overlong forms, and F4 allows at most 8F so that
    // the result stays within U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3))
      return ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
             (byte(i + 3) & 0x3F);
  }
  return 0xFFFD;
}

}  // namespace

std::string SigilError::display() const {
  switch (kind_) {
    case Kind::Empty: return "@p value is empty";
    case Kind::MissingTilde: return "@p value must start with '~'";
    case Kind::InvalidCharacter: {
      std::string s = "@p value contains invalid character '";
      append_utf8(s, character_);
      return s + "'";
    }
    case Kind::InvalidPhonemeLength: return "@p value must use 3-letter phonemes";
    case Kind::InvalidSeparator: return "@p value has an invalid separator";
    case Kind::SymbolIndexOutOfRange:
      return "symbol index " + std::to_string(index_) + " is out of range for symbol count " +
             std::to_string(count_);
    case Kind::UnsupportedSymbolCount:
      return "@p value resolves to unsupported symbol count " + std::to_string(count_);
    case Kind::MissingSymbol: return "no sigil symbol is defined for phoneme '" + phoneme_ + "'";
  }
  return {};
}

// ---- numbers, transforms, tags ----------------------------------------------------------------

namespace {

// Room for "%.12f" of the largest double: 309 integer digits, sign, point and 12 decimals.
constexpr size_t kNumberRoom = 400;

// The text lives inside the object and has no terminator, so view() is good only as long as the
// object itself. Using it on a temporary works within a single expression, as append_transform
// does.
struct NumberText {
  char buf[kNumberRoom];
  size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};

NumberText number_text(double v) {
  NumberText t;
  // to_chars is exact: the value is rounded from its exact binary value, ties to even.
  auto [end, ec] = std::to_chars(t.buf, t.buf + kNumberRoom, v, std::chars_format::fixed, 12);
  // A failed conversion counts as length 0 and so gives an empty text.
  size_t n = ec == std::errc() ? size_t(end - t.buf) : 0;
  // Zeros are cut only after a decimal point: 0.5 is first written as 0.500000000000 and ends as
  // 0.5, while 128 loses all its decimals and then the point. Infinity and NaN have no point and
  // pass through untouched.
  if (std::string_view(t.buf, n).find('.') != std::string_view::npos) {
    while (n > 0 && t.buf[n - 1] == '0') --n;
    if (n > 0 && t.buf[n - 1] == '.') --n;
  }
  // A negative value that rounds to zero, such as -1e-13, is trimmed to "-0" and must read as
  // plain "0".
  if (n == 2 && t.buf[0] == '-' && t.buf[1] == '0') {
    t.buf[0] = '0';
    n = 1;
  }
  t.len = n;
  return t;
}

bool is_exact_zero(double v) { return v == 0.0; }  // NaN compares unequal, so it counts as non-zero

// Appends the transform text; the public transform() and the renderer share it.
void append_transform(std::string& out, std::optional<std::pair<double, double>> translate, bool with_scale,
                      double scale) {
  bool any = false;
  // The translate is left out only when both parts are zero; (128, 0) still writes both numbers.
  // With no scale either, nothing is appended.
  if (translate && !(is_exact_zero(translate->first) && is_exact_zero(translate->second))) {
    out += "translate(";
    out += number_text(translate->first).view();
    out += ' ';
    out += number_text(translate->second).view();
    out += ')';
    any = true;
  }
  if (with_scale) {
    if (any) out += ' ';
    out += "scale(";
    out += number_text(scale).view();
    out += ')';
  }
}

// Must agree with append_escaped character for character, because the renderer sizes its buffer
// and Colour picks its copying path by this count. For example, "a&b" counts 3 + 4 = 7, the length
// of "a&amp;b".
size_t escaped_length(std::string_view v) {
  size_t n = v.size();
  for (char c : v) {
    switch (c) {
      case '&': n += 4; break;   // &amp;
      case '"': n += 5; break;   // &quot;
      case '<':
      case '>': n += 3; break;   // &lt; &gt;
      default: break;
    }
  }
  return n;
}

void append_escaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string format_number(double value) { return std::string(number_text(value).view()); }

std::string transform(std::optional<std::pair<double, double>> translate, bool with_scale, double scale) {
  std::string out;
  append_transform(out, translate, with_scale, scale);
  return out;
}

// Gives the name and attributes without angle brackets, which element() adds. Only the values are
// escaped; names go in as they are.
std::string open_tag(std::string_view name, std::span<const Attr> attributes) {
  std::string out(name);
  for (const Attr& a : attributes) {
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped(out, a.value);
    out += '"';
  }
  return out;
}

std::string open_tag(std::string_view name, std::initializer_list<Attr> attributes) {
  return open_tag(name, std::span<const Attr>(attributes.begin(), attributes.size()));
}

// The inner text is appended unescaped so that elements can be nested, which means that plain text
// has to be escaped by the caller.
std::string element(std::string_view name, std::span<const Attr> attributes, std::string_view inner) {
  std::string out = "<";
  out += open_tag(name, attributes);
  out += '>';
  out += inner;
  out += "</";
  out += name;
  out += '>';
  return out;
}

std::string element(std::string_view name, std::initializer_list<Attr> attributes, std::string_view inner) {
  return element(name, std::span<const Attr>(attributes.begin(), attributes.size()), inner);
}

// ---- layout -------------------------------------------------------------------------------------

namespace {

constexpr size_t kMaxSymbols = 16;

// Symbol i goes to column x[i] and row y[i]; array places from `symbols` onwards are unused. The
// scale shrinks the grid to the 128-unit view, and margin_scale takes its place when a margin is
// wanted.
struct Layout {
  size_t symbols;
  size_t cols;
  size_t rows;
  double scale;
  double margin_scale;
  std::array<uint8_t, kMaxSymbols> x;
  std::array<uint8_t, kMaxSymbols> y;
};

constexpr Layout kOne{1, 1, 1, 1.0, 0.4, {0}, {0}};
constexpr Layout kTwo{2, 2, 1, 0.5, 0.4, {0, 1}, {0, 0}};
constexpr Layout kFour{4, 2, 2, 0.5, 0.4, {0, 1, 0, 1}, {0, 0, 1, 1}};
// The four corners, then the centre two by two.
constexpr Layout kEight{8, 4, 4, 0.25, 0.2, {0, 3, 0, 3, 1, 2, 1, 2}, {0, 0, 3, 3, 1, 1, 2, 2}};
constexpr Layout kSixteen{16, 4, 4, 0.25, 0.2,
                          {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
                          {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}};

// Rounds up to the next grid, so 3 phonemes get kFour and 5 get kEight, and the renderer pads the
// difference. Zero would also land on kFour, but the renderer never asks for it: by then it has at
// least one whole phoneme. The pointer must be to one of these constants, as outer_transform tells
// them apart by address.
const Layout* layout_for(size_t phonemes) {
  if (phonemes == 1) return &kOne;
  if (phonemes == 2) return &kTwo;
  if (phonemes <= 4) return &kFour;
  if (phonemes <= 8) return &kEight;
  if (phonemes <= 16) return &kSixteen;
  return nullptr;
}

// The group transform of each cell, translate(128x 128y), as transform() writes it.
constexpr std::string_view kCellTransform[4][4] = {
    {"", "translate(128 0)", "translate(256 0)", "translate(384 0)"},
    {"translate(0 128)", "translate(128 128)", "translate(256 128)", "translate(384 128)"},
    {"translate(0 256)", "translate(128 256)", "translate(256 256)", "translate(384 256)"},
    {"translate(0 384)", "translate(128 384)", "translate(256 384)", "translate(384 384)"},
};

// The fixed pieces of the document, cut where a value goes in. Each use of a piece in the output
// has to be matched in the renderer's length sum.
constexpr std::string_view kSvgStyle = "<svg style=\"display: block; width: ";
constexpr std::string_view kSvgStyle2 = "px; height: ";
constexpr std::string_view kSvgWidth = "px;\" width=\"";
constexpr std::string_view kSvgHeight = "\" height=\"";
constexpr std::string_view kSvgRest = "\" viewBox=\"0 0 128 128\" version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\">";
constexpr std::string_view kRectOpen = "<rect fill=\"";
constexpr std::string_view kRectRest = "\" width=\"128\" height=\"128\"/>";
constexpr std::string_view kOuterOpen = "<g transform=\"";
constexpr std::string_view kOuterStroke = "\" stroke-width=\"";
constexpr std::string_view kOuterFill = "\" stroke-linecap=\"square\" fill=\"";
constexpr std::string_view kOuterStrokeColour = "\" stroke=\"";
constexpr std::string_view kTagEnd = "\">";
constexpr std::string_view kCellOpen = "<g transform=\"";
constexpr std::string_view kGroupClose = "</g>";
constexpr std::string_view kDocClose = "</g></svg>";

// The outer group's transform: the grid's scale, and with a margin the translate that centres it.
std::string outer_transform_text(const Layout& l, bool margin) {
  if (!margin) return transform(std::nullopt, true, l.scale);
  // Half of the space left over on each axis goes before the grid. For kTwo the width is 2 * 0.4 *
  // 128 = 102.4 and the height 51.2, which gives "translate(12.8 38.4) scale(0.4)".
  const double s = l.margin_scale;
  const double ox = (128.0 - (double(l.cols) * s) * 128.0) * 0.5;
  const double oy = (128.0 - (double(l.rows) * s) * 128.0) * 0.5;
  return transform(std::pair{ox, oy}, true, s);
}

// The texts depend on the layout and the margin flag alone, so each is worked out once.
std::string_view outer_transform(const Layout& l, bool margin) {
  // Static storage also keeps the returned view valid after the call.
  static const std::string texts[5][2] = {
      {outer_transform_text(kOne, false), outer_transform_text(kOne, true)},
      {outer_transform_text(kTwo, false), outer_transform_text(kTwo, true)},
      {outer_transform_text(kFour, false), outer_transform_text(kFour, true)},
      {outer_transform_text(kEight, false), outer_transform_text(kEight, true)},
      {outer_transform_text(kSixteen, false), outer_transform_text(kSixteen, true)},
  };
  // Compares addresses, not contents, so a copy of a layout would fall through to the last row. A
  // new layout needs a row in the table and a case here.
  const size_t row = &l == &kOne ? 0 : &l == &kTwo ? 1 : &l == &kFour ? 2 : &l == &kEight ? 3 : 4;
  return texts[row][margin ? 1 : 0];
}

// A colour text as it goes into attribute values.
struct Colour {
  // Holds a view, not a copy, so the options must outlive it. `escaped` comes from escaped_length;
  // as escaping only ever lengthens a text, a length equal to the raw one proves there is nothing
  // to escape and the text can be copied whole.
  std::string_view raw;
  size_t escaped;
  void append(std::string& out) const {
    if (escaped == raw.size())
      out += raw;
    else
      append_escaped(out, raw);
  }
};

}  // namespace

// ---- the renderer -------------------------------------------------------------------------------

SigilResult sigil_with_options(std::string_view patp, const SigilOptions& options) {
  if (patp.empty()) return SigilError::empty();
  if (patp[0] != '~') return SigilError::missing_tilde();
  // The size test comes first so that patp[1] is not read when the text is a lone "~".
  if (patp.size() == 1 || patp[1] == '-' || patp.back() == '-') return SigilError::invalid_separator();

  // Letters with the separators dropped; only the first 16 phonemes' worth is kept, since more
  // can only end in an error.
  char letters[kMaxSymbols * 3];
  // Goes on counting past the letters kept, so that the error can name the real number: 17
  // phonemes count 51 letters with 48 stored, and layout_for then refuses 17 before the buffer is
  // read.
  size_t letter_count = 0;
  for (size_t i = 1; i < patp.size(); ++i) {
    char c = patp[i];
    if (c >= 'a' && c <= 'z') {
      if (letter_count < sizeof letters) letters[letter_count] = c;
      ++letter_count;
    } else if (c != '-') {
      // Everything accepted before this point is a single byte, so i is at the start of a
      // character and the error can show it whole.
      return SigilError::invalid_character(decode_at(patp, i));
    }
  }
  if (letter_count % 3 != 0) return SigilError::invalid_phoneme_length();
  const size_t phonemes = letter_count / 3;
  const Layout* layout = layout_for(phonemes);
  if (layout == nullptr) return SigilError::unsupported_symbol_count(phonemes);

  // The phoneme list, padded at the front with "zod", resolved to table entries before anything is
  // written.
  const size_t symbols = layout->symbols;
  // With 3 phonemes on kFour the padding is 1: cell 0 takes zod, and cell 1 reads the letters from
  // (1 - 1) * 3 = 0.
  const size_t padding = symbols - phonemes;
  static const int zod = detail::find_symbol("zod");
  std::array<int, kMaxSymbols> entry{};
  std::array<std::string_view, kMaxSymbols> cell{};
  for (size_t i = 0; i < symbols; ++i) {
    if (i >= layout->symbols) return SigilError::symbol_index_out_of_range(i, layout->symbols);
    // The table is indexed by row first, then column.
    cell[i] = kCellTransform[layout->y[i]][layout->x[i]];
    if (i < padding) {
      entry[i] = zod;
    } else {
      std::string_view p(letters + (i - padding) * 3, 3);
      entry[i] = detail::find_symbol(p);
      if (entry[i] < 0) return SigilError::missing_symbol(p);
    }
  }

  // Everything computed goes into small stack texts first, so the document's exact length is known
  // and its buffer is allocated once.
  const std::string_view group_transform = outer_transform(*layout, options.margin);
  // The factor is 1/128, so a size of 128 gives a stroke width of 1 + 0.33 = 1.33. Icons use a
  // fixed width whatever their size.
  const NumberText stroke = number_text(options.icon ? 0.8 : double(options.size) * 0.0078125 + 0.33);
  char size_buf[16];
  // to_chars writes no terminator, so the length is taken from the end pointer it returns.
  const size_t size_len = size_t(std::to_chars(size_buf, size_buf + sizeof size_buf, options.size).ptr - size_buf);
  const std::string_view size_text(size_buf, size_len);

  const Colour fg{options.foreground, escaped_length(options.foreground)};
  const Colour bg{options.background, escaped_length(options.background)};

  // This sum mirrors the writes below piece by piece, and a change to one needs the same change in
  // the other. The size counts four times, for the style and the plain width and height. A sum
  // that fell short would cost another allocation but not change the text.
  size_t total = kSvgStyle.size() + kSvgStyle2.size() + kSvgWidth.size() + kSvgHeight.size() + kSvgRest.size() +
                 4 * size_len;
  total += kRectOpen.size() + bg.escaped + kRectRest.size();
  total += kOuterOpen.size() + group_transform.size() + kOuterStroke.size() + stroke.len + kOuterFill.size() + fg.escaped +
           kOuterStrokeColour.size() + bg.escaped + kTagEnd.size();
  for (size_t i = 0; i < symbols; ++i) {
    // The form chosen here must be the one chosen in the writing loop. Its byte and slot counts
    // give the length of the artwork without walking the chunks.
    const detail::SymbolForms& forms = detail::kForms[entry[i]];
    const detail::SymbolForm& f = options.icon ? forms.full : forms.base;
    total += kCellOpen.size() + cell[i].size() + kTagEnd.size() + f.literal_bytes +
             f.foreground_slots * fg.escaped + f.background_slots * bg.escaped + kGroupClose.size();
  }
  total += kDocClose.size();

  std::string out;
  out.reserve(total);
  out += kSvgStyle;
  out += size_text;
  out += kSvgStyle2;
  out += size_text;
  out += kSvgWidth;
  out += size_text;
  out += kSvgHeight;
  out += size_text;
  out += kSvgRest;

  out += kRectOpen;
  bg.append(out);
  out += kRectRest;

  out += kOuterOpen;
  out += group_transform;
  out += kOuterStroke;
  out += stroke.view();
  out += kOuterFill;
  fg.append(out);
  out += kOuterStrokeColour;
  bg.append(out);
  out += kTagEnd;

  for (size_t i = 0; i < symbols; ++i) {
    out += kCellOpen;
    out += cell[i];
    out += kTagEnd;
    const detail::SymbolForms& forms = detail::kForms[entry[i]];
    const detail::SymbolForm& f = options.icon ? forms.full : forms.base;
    // Each form is a run of `count` chunks in one shared table, starting at `first`. A chunk is
    // literal SVG followed by the colour slot it stops at, or by Text when no colour follows, as
    // in a form's last chunk. The literals go in as they are because the generator has already
    // escaped their attribute values.
    for (const detail::Chunk* c = detail::kChunks + f.first, *e = c + f.count; c != e; ++c) {
      out += c->text;
      if (c->then == ValueSlot::Foreground)
        fg.append(out);
      else if (c->then == ValueSlot::Background)
        bg.append(out);
    }
    out += kGroupClose;
  }
  out += kDocClose;
  return out;
}

}  // namespace hollin::sigil
