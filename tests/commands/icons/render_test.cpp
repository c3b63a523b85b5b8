// The sigil renderer: validation, layout, number texts, tags, and whole documents.
#include <gtest/gtest.h>

#include "commands/icons/phonemes.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "commands/icons/sigil.h"
#include "sigil/sigil.h"
#include "sigil/symbols.h"

namespace hollin::sigil {
namespace {

// The size shows up four times, twice in the style and once each in width and height, while the
// viewBox stays at 128 units. Default options produce this tag.
constexpr const char* kSvgOpen128 =
    "<svg style=\"display: block; width: 128px; height: 128px;\" width=\"128\" height=\"128\" "
    "viewBox=\"0 0 128 128\" version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\">";
// At 108 pixels the viewBox is still 128 units wide, so the size scales the finished picture and
// leaves every coordinate inside it unchanged.
constexpr const char* kSvgOpen108 =
    "<svg style=\"display: block; width: 108px; height: 108px;\" width=\"108\" height=\"108\" "
    "viewBox=\"0 0 128 128\" version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\">";
// The whole of the "zod" symbol, and so also what padding cells contain. It names no colour, since
// fill and stroke are inherited from the outer group.
constexpr const char* kZodCircle = "<circle cx=\"64\" cy=\"64\" r=\"64\" vector-effect=\"non-scaling-stroke\"/>";

// With icon set, every element of a symbol is drawn and the stroke stays at 0.8 whatever the size.
// Without a margin the grid fills the full 128 units.
SigilOptions card_options() {
  SigilOptions o;
  o.icon = true;
  o.size = 108;
  o.margin = false;
  return o;
}

// A failed render is recorded without stopping the test and yields an empty string, so the
// caller's own comparison then fails too instead of reading a missing value.
std::string render(std::string_view patp, const SigilOptions& o = {}) {
  SigilResult r = sigil_with_options(patp, o);
  EXPECT_TRUE(r.ok()) << patp << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : std::string();
}

// ---- validation -----------------------------------------------------------------------------

TEST(SigilValidation, FirstFailingTestDecides) {
  // 51 letters make 17 phonemes of three, one more than the largest grid of 16 can hold.
  const std::string seventeen = "~" + std::string(51, 'a');
  struct Case {
    std::string patp;
    SigilError::Kind kind;
    std::string text;
  };
  // The rows pin the order of the checks: empty, tilde, separator at either end, characters,
  // length, count, symbol lookup. "~Zod-" breaks two rules and reports the separator; 51 letters
  // plus "Z" reports the character before length or count. 48 letters are exactly 16 phonemes, so
  // that row gets as far as the lookup. A multi-byte character is reported whole, and a byte that
  // is not UTF-8 becomes U+FFFD. The literal before "d" is split because a hex escape would
  // swallow the d as another digit.
  const std::vector<Case> cases = {
      {"", SigilError::Kind::Empty, "@p value is empty"},
      {"zod", SigilError::Kind::MissingTilde, "@p value must start with '~'"},
      {" ~zod", SigilError::Kind::MissingTilde, "@p value must start with '~'"},
      {"\xc3\xa9zod", SigilError::Kind::MissingTilde, "@p value must start with '~'"},
      {"~", SigilError::Kind::InvalidSeparator, "@p value has an invalid separator"},
      {"~-zod", SigilError::Kind::InvalidSeparator, "@p value has an invalid separator"},
      {"~zod-", SigilError::Kind::InvalidSeparator, "@p value has an invalid separator"},
      {"~Zod-", SigilError::Kind::InvalidSeparator, "@p value has an invalid separator"},
      {"~-", SigilError::Kind::InvalidSeparator, "@p value has an invalid separator"},
      {"~Zod", SigilError::Kind::InvalidCharacter, "@p value contains invalid character 'Z'"},
      {"~zod nec", SigilError::Kind::InvalidCharacter, "@p value contains invalid character ' '"},
      {"~zod ", SigilError::Kind::InvalidCharacter, "@p value contains invalid character ' '"},
      {"~z\xc3\xb6" "d", SigilError::Kind::InvalidCharacter, "@p value contains invalid character '\xc3\xb6'"},
      {"~zo\xf0\x9f\x98\x80", SigilError::Kind::InvalidCharacter,
       "@p value contains invalid character '\xf0\x9f\x98\x80'"},
      {"~zo\xff", SigilError::Kind::InvalidCharacter, "@p value contains invalid character '\xef\xbf\xbd'"},
      {"~zo~d", SigilError::Kind::InvalidCharacter, "@p value contains invalid character '~'"},
      {"~zod1", SigilError::Kind::InvalidCharacter, "@p value contains invalid character '1'"},
      {"~zo", SigilError::Kind::InvalidPhonemeLength, "@p value must use 3-letter phonemes"},
      {"~zodn", SigilError::Kind::InvalidPhonemeLength, "@p value must use 3-letter phonemes"},
      {seventeen + "Z", SigilError::Kind::InvalidCharacter, "@p value contains invalid character 'Z'"},
      {seventeen + "a", SigilError::Kind::InvalidPhonemeLength, "@p value must use 3-letter phonemes"},
      {seventeen, SigilError::Kind::UnsupportedSymbolCount, "@p value resolves to unsupported symbol count 17"},
      {"~abc", SigilError::Kind::MissingSymbol, "no sigil symbol is defined for phoneme 'abc'"},
      {"~zodabc-necxyz", SigilError::Kind::MissingSymbol, "no sigil symbol is defined for phoneme 'abc'"},
      {"~" + std::string(48, 'a'), SigilError::Kind::MissingSymbol, "no sigil symbol is defined for phoneme 'aaa'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patp);
    SigilResult r = sigil_with_options(c.patp, {});
    // This has to stop the test, because the lines below read an error that a successful result
    // does not hold.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(SigilValidation, ErrorValuesAndTheirTexts) {
  EXPECT_EQ(sigil_with_options("~Zod", {}).error(), SigilError::invalid_character(U'Z'));
  EXPECT_EQ(sigil_with_options("~abc", {}).error().phoneme(), "abc");
  // 60 letters divide into 20 phonemes, and the error carries that number rather than the limit.
  EXPECT_EQ(sigil_with_options("~" + std::string(60, 'b'), {}).error().count(), 20u);
  // Built directly, since none of the names in these tests leads to this error.
  EXPECT_EQ(SigilError::symbol_index_out_of_range(4, 2).display(),
            "symbol index 4 is out of range for symbol count 2");
}

TEST(SigilValidation, SeparatorsAnywhereInsideAreDropped) {
  // Only the letters count once validation has passed: "~zo-dnec" has its dash inside a phoneme
  // and still reads as zod, nec. Dashes at either end are rejected instead, as the table above
  // shows.
  const std::string plain = render("~zodnec");
  EXPECT_EQ(render("~zod--nec"), plain);
  EXPECT_EQ(render("~zo-dnec"), plain);
  EXPECT_EQ(render("~z-o-d-n-e-c"), plain);
  EXPECT_EQ(render("~zod-nec"), plain);
}

// ---- layout ----------------------------------------------------------------------------------

struct Group {
  // Empty for the symbol in the top left cell, which needs no move.
  std::string transform;
  std::string inner;
};

// The outer group's transform and the symbol groups of a document.
std::pair<std::string, std::vector<Group>> groups_of(const std::string& svg) {
  std::smatch m;
  // The outer group is told apart by the stroke-width that follows its transform; symbol groups
  // have a transform and nothing else.
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<g transform=\"([^\"]*)\" stroke-width=")));
  std::string outer = m[1];
  std::vector<Group> groups;
  // Kept as a named string because the regex iterators below point into it for as long as the loop
  // runs.
  std::string rest = m.suffix();
  // The lazy match ends at the first closing tag, which is right because symbol groups hold no
  // groups of their own. A greedy one would run all the symbols together into a single match.
  std::regex re("<g transform=\"([^\"]*)\">(.*?)</g>");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), re); it != std::sregex_iterator(); ++it)
    groups.push_back({(*it)[1], (*it)[2]});
  return {outer, groups};
}

TEST(SigilLayout, GridScaleMarginAndPadding) {
  using Cells = std::vector<std::pair<int, int>>;
  const Cells two = {{0, 0}, {1, 0}};
  const Cells four = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // Eight symbols take the four corners first and then the middle two by two block, leaving the
  // other cells of the four by four grid empty. Pairs are column, then row.
  const Cells eight = {{0, 0}, {3, 0}, {0, 3}, {3, 3}, {1, 1}, {2, 1}, {1, 2}, {2, 2}};
  Cells sixteen;
  // Row by row: symbol 6 lands in column 2, row 1.
  for (int i = 0; i < 16; ++i) sixteen.push_back({i % 4, i / 4});
  struct Case {
    int phonemes;
    std::string plain;   // outer transform without margin
    std::string margin;  // and with
    Cells cells;
  };
  // With a margin the grid is centred by half of what is left over. Two symbols at 0.4 are 102.4
  // wide and 51.2 high, giving 12.8 and 38.4. Four columns at 0.2 are again 102.4, hence 12.8 both
  // ways. Counts of 3, 5 and 9 check rounding up to the next grid of 4, 8 and 16.
  const std::vector<Case> cases = {
      {1, "scale(1)", "translate(38.4 38.4) scale(0.4)", {{0, 0}}},
      {2, "scale(0.5)", "translate(12.8 38.4) scale(0.4)", two},
      {3, "scale(0.5)", "translate(12.8 12.8) scale(0.4)", four},
      {4, "scale(0.5)", "translate(12.8 12.8) scale(0.4)", four},
      {5, "scale(0.25)", "translate(12.8 12.8) scale(0.2)", eight},
      {8, "scale(0.25)", "translate(12.8 12.8) scale(0.2)", eight},
      {9, "scale(0.25)", "translate(12.8 12.8) scale(0.2)", sixteen},
      {16, "scale(0.25)", "translate(12.8 12.8) scale(0.2)", sixteen},
  };
  const std::string bin_rect = "<rect width=\"128\" height=\"128\" vector-effect=\"non-scaling-stroke\"/>";
  for (const Case& c : cases) {
    // "bin" draws a square, the padding "zod" a circle, so the groups show which is where.
    std::string patp = "~";
    // A dash goes before every second phoneme after the first, so three of them give
    // "~binbin-bin".
    for (int i = 0; i < c.phonemes; ++i) patp += (i % 2 == 0 && i > 0 ? "-bin" : "bin");
    for (bool margin : {false, true}) {
      SCOPED_TRACE(patp + (margin ? " margin" : " no margin"));
      SigilOptions o;
      o.margin = margin;
      auto [outer, groups] = groups_of(render(patp, o));
      EXPECT_EQ(outer, margin ? c.margin : c.plain);
      ASSERT_EQ(groups.size(), c.cells.size());
      // Padding goes in front of the name: five phonemes on a grid of eight leave three circles in
      // cells 0 to 2, and the name starts at cell 3.
      const size_t padding = c.cells.size() - size_t(c.phonemes);
      for (size_t i = 0; i < groups.size(); ++i) {
        auto [x, y] = c.cells[i];
        // Offsets are in unscaled units of 128, as the outer group's scale applies on top. The
        // origin gives an empty attribute rather than a translate by zero.
        std::string want = (x == 0 && y == 0) ? ""
                                              : "translate(" + std::to_string(128 * x) + " " +
                                                    std::to_string(128 * y) + ")";
        EXPECT_EQ(groups[i].transform, want) << i;
        EXPECT_EQ(groups[i].inner, i < padding ? kZodCircle : bin_rect) << i;
      }
    }
  }
}

TEST(SigilLayout, StrokeWidthFollowsSizeUnlessIcon) {
  struct Case {
    uint32_t size;
    bool icon;
    std::string stroke;
  };
  // Without icon the width is size / 128 + 0.33, so 64 gives 0.5 + 0.33 = 0.83 and 108 gives
  // 0.84375 + 0.33 = 1.17375. With icon it is 0.8 even at sizes 0 and 4000.
  for (const Case& c : std::vector<Case>{{0, false, "0.33"}, {64, false, "0.83"}, {108, false, "1.17375"},
                                         {128, false, "1.33"}, {0, true, "0.8"}, {4000, true, "0.8"}}) {
    SigilOptions o;
    o.size = c.size;
    o.icon = c.icon;
    std::string svg = render("~zod", o);
    EXPECT_NE(svg.find("stroke-width=\"" + c.stroke + "\""), std::string::npos) << c.size << " " << svg;
    std::string s = std::to_string(c.size);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(svg.rfind("<svg style=\"display: block; width: " + s + "px; height: " + s + "px;\" width=\"" + s +
                            "\" height=\"" + s + "\" viewBox=\"0 0 128 128\"",
                        0),
              0u)
        << svg;
  }
  SigilOptions big;
  // The largest 32-bit value must print as an unsigned number; passing through a signed int would
  // turn it into -1.
  big.size = 4294967295u;
  EXPECT_NE(render("~zod", big).find("width=\"4294967295\""), std::string::npos);
}

TEST(SigilLayout, IconDrawsEveryElementOtherwiseOnlyTheBase) {
  SigilOptions icon;
  icon.icon = true;
  // Counts self-closing tags. The background square is one of them, so it is taken off at the end.
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find("/>", p)) != std::string::npos; ++p) ++n;
    return n - 1;  // the background square
  };
  EXPECT_EQ(count(render("~hos")), 1u);
  EXPECT_EQ(count(render("~hos", icon)), 11u);
  EXPECT_EQ(count(render("~sampel-palnet")), 4u);
  // The "zod" symbol has a single element, so drawing all of them or only the first gives the same
  // markup.
  EXPECT_EQ(groups_of(render("~zod")).second[0].inner, groups_of(render("~zod", icon)).second[0].inner);
}

// ---- numbers, transforms, tags --------------------------------------------------------------

TEST(SigilFormatNumber, Table) {
  struct Case {
    double v;
    const char* text;
  };
  // Numbers are rounded to twelve decimals, then lose trailing zeros, a bare point and the sign of
  // a zero, so -4e-13 becomes "0" while 1e-12 is just large enough to show. No exponent is
  // written, even for 1e21. Rounding works on the exact binary value, which is why
  // 123456789.123456789 ends in digits that the literal does not have.
  const std::vector<Case> cases = {
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "0"},
      {-1e-13, "0"},
      {-4e-13, "0"},
      {0.8300000000000001, "0.83"},
      {12.799999999999997, "12.8"},
      {38.4, "38.4"},
      {0.4, "0.4"},
      {1.17375, "1.17375"},
      {128.0, "128"},
      {-12.5, "-12.5"},
      {100.0, "100"},
      {1e-12, "0.000000000001"},
      {0.0001220703125, "0.000122070312"},   // exact tie: stays on the even digit
      {0.0003662109375, "0.000366210938"},   // exact tie: up to the even digit
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {123456789.123456789, "123456789.123456791043"},
      {-2.5e-7, "-0.00000025"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.v), c.text) << c.v;
  // The largest double has 309 digits before the point and no fraction, so the output cannot rely
  // on a small fixed buffer.
  EXPECT_EQ(format_number(1.7976931348623157e308).size(), 309u);
}

TEST(SigilFormatNumber, AgreesWithPrintf) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // The range reaches from values that round away to nothing at twelve decimals up to about 10^20,
  // where the integer part is longer than a double's precision.
  std::uniform_int_distribution<int> exp(-16, 20);
  char buf[512];
  for (int i = 0; i < 20000; ++i) {
    double v = unit(rng) * std::pow(10.0, exp(rng));
    std::snprintf(buf, sizeof buf, "%.12f", v);
    // The fixed format has a point in every text, so stripping zeros stops there at the latest:
    // "100.000000000000" becomes "100." and then "100", never "1".
    std::string want = buf;
    while (want.back() == '0') want.pop_back();
    if (want.back() == '.') want.pop_back();
    // A small negative value prints as "-0.000000000000" and is trimmed to "-0", which the
    // renderer's format writes without a sign.
    if (want == "-0") want = "0";
    ASSERT_EQ(format_number(v), want) << v;
  }
}

TEST(SigilTransform, Parts) {
  using P = std::pair<double, double>;
  // The flag decides whether a scale is written; with it off the number passed is ignored.
  EXPECT_EQ(transform(std::nullopt, false, 0.5), "");
  EXPECT_EQ(transform(P{0.0, 0.0}, false, 1.0), "");
  // Negative zero compares equal to zero, so it is left out as well.
  EXPECT_EQ(transform(P{-0.0, 0.0}, false, 1.0), "");
  EXPECT_EQ(transform(P{128.0, 0.0}, false, 1.0), "translate(128 0)");
  EXPECT_EQ(transform(P{0.0, 384.0}, false, 1.0), "translate(0 384)");
  // A requested scale is written even when it is 1, unlike a translate by zero.
  EXPECT_EQ(transform(std::nullopt, true, 1.0), "scale(1)");
  EXPECT_EQ(transform(P{0.0, 0.0}, true, 0.25), "scale(0.25)");
  EXPECT_EQ(transform(P{38.4, 38.4}, true, 0.4), "translate(38.4 38.4) scale(0.4)");
  // NaN is not equal to zero, so the translate is kept. Only the prefix is checked, which leaves
  // the text for NaN itself open.
  EXPECT_EQ(transform(P{std::nan(""), 0.0}, false, 1.0).rfind("translate(", 0), 0u);
  // The zero test looks at the value, not at its printed form: 1e-13 is not zero, so the translate
  // stays although both numbers print as 0.
  EXPECT_EQ(transform(P{1e-13, 0.0}, false, 1.0), "translate(0 0)");
}

TEST(SigilTags, EscapesExactlyFourCharacters) {
  EXPECT_EQ(open_tag("rect", {}), "rect");
  // The apostrophe passes through, which is harmless to the markup because attribute values are
  // put in double quotes.
  EXPECT_EQ(open_tag("rect", {{"fill", "a&b\"c<d>e'f"}, {"width", ""}}),
            "rect fill=\"a&amp;b&quot;c&lt;d&gt;e'f\" width=\"\"");
  // Attribute names are written as they are, so callers must pass valid ones.
  EXPECT_EQ(open_tag("x", {{"n&", "v"}}), "x n&=\"v\"");
  EXPECT_EQ(element("g", {{"transform", ""}}, ""), "<g transform=\"\"></g>");
  // The body is not escaped either. It has to be that way, since callers nest finished markup in
  // it and escaping would turn the inner tags into text.
  EXPECT_EQ(element("g", {}, "<a&>"), "<g><a&></g>");
}

// ---- whole documents ------------------------------------------------------------------------

TEST(SigilDocument, ZodWithDefaults) {
  EXPECT_EQ(render("~zod"), std::string(kSvgOpen128) +
                                "<rect fill=\"black\" width=\"128\" height=\"128\"/>"
                                "<g transform=\"translate(38.4 38.4) scale(0.4)\" stroke-width=\"1.33\" "
                                "stroke-linecap=\"square\" fill=\"white\" stroke=\"black\">"
                                "<g transform=\"\">" +
                                kZodCircle + "</g></g></svg>");
}

TEST(SigilDocument, ZodForTheShipCard) {
  EXPECT_EQ(render("~zod", card_options()), std::string(kSvgOpen108) +
                                                "<rect fill=\"black\" width=\"128\" height=\"128\"/>"
                                                "<g transform=\"scale(1)\" stroke-width=\"0.8\" "
                                                "stroke-linecap=\"square\" fill=\"white\" stroke=\"black\">"
                                                "<g transform=\"\">" +
                                                kZodCircle + "</g></g></svg>");
}

TEST(SigilDocument, MarzodForTheShipCard) {
  // These paths are open lines and arcs; without their own fill of none they would inherit the
  // outer group's foreground and be painted as solid shapes.
  const std::string nse = " vector-effect=\"non-scaling-stroke\" fill=\"none\"/>";
  const std::string mar =
      std::string(kZodCircle) + "<path d=\"M-0.0029152 0L127.997 128\"" + nse + "<path d=\"M64 64L64 128\"" + nse +
      "<path d=\"M86.6274 86.6274C99.1242 74.1307 99.1242 53.8694 86.6274 41.3726C74.1306 28.8758 53.8694 28.8758 "
      "41.3726 41.3726\"" + nse +
      "<path d=\"M75.3137 75.3137C81.5621 69.0653 81.5621 58.9347 75.3137 52.6863C69.0653 46.4379 58.9347 46.4379 "
      "52.6863 52.6863\"" + nse +
      "<path d=\"M97.9411 97.9411C116.686 79.1959 116.686 48.804 97.9411 30.0589C79.196 11.3137 48.804 11.3137 "
      "30.0589 30.0589\"" + nse;
  // The second symbol's offset of 128 sits inside the outer scale of 0.5, so it starts at 64 on
  // the canvas, halfway across.
  EXPECT_EQ(render("~marzod", card_options()),
            std::string(kSvgOpen108) +
                "<rect fill=\"black\" width=\"128\" height=\"128\"/>"
                "<g transform=\"scale(0.5)\" stroke-width=\"0.8\" stroke-linecap=\"square\" fill=\"white\" "
                "stroke=\"black\"><g transform=\"\">" +
                mar + "</g><g transform=\"translate(128 0)\">" + kZodCircle + "</g></g></svg>");
}

TEST(SigilDocument, ColourSlotsAreEscapedEverywhere) {
  SigilOptions o = card_options();
  o.foreground = "a\"&";
  o.background = "<b>";
  // The same two escaped texts are expected in the background square, the outer group and the
  // symbol's own elements. A raw quote in any of these would end the attribute early.
  const std::string fg = "a&quot;&amp;", bg = "&lt;b&gt;";
  const std::string nse = " vector-effect=\"non-scaling-stroke\"";
  EXPECT_EQ(render("~nec", o),
            std::string(kSvgOpen108) + "<rect fill=\"" + bg + "\" width=\"128\" height=\"128\"/>" +
                "<g transform=\"scale(1)\" stroke-width=\"0.8\" stroke-linecap=\"square\" fill=\"" + fg +
                "\" stroke=\"" + bg + "\"><g transform=\"\">" +
                "<path d=\"M128 128C128 57.3076 70.6925 6.18013e-06 1.11901e-05 0L0 128L128 128Z\"" + nse + "/>" +
                "<circle cx=\"32\" cy=\"32\" r=\"11.5\"" + nse + " stroke=\"" + fg + "\"/>" +
                "<circle cx=\"32\" cy=\"32\" r=\"9\" fill=\"" + bg + "\"" + nse + "/>" +
                "<circle cx=\"96\" cy=\"96\" r=\"11.5\"" + nse + " stroke=\"" + fg + "\"/>" +
                "<circle cx=\"96\" cy=\"96\" r=\"9\" fill=\"" + bg + "\"" + nse + "/>" +
                "<path d=\"M64 0L64 128\"" + nse + " fill=\"none\"/>" + "</g></g></svg>");
}

// The algorithm written out with the public building blocks, to hold the renderer's fast path to.
std::string reference(std::string_view patp, const SigilOptions& o) {
  std::vector<std::string> ph = test::phonemes_of(patp);
  // Taken before the padding below makes the list longer.
  const size_t n = ph.size();
  const size_t symbols = test::symbol_count(n);
  while (ph.size() < symbols) ph.insert(ph.begin(), "zod");
  // Two symbols share one row, while four make a square; eight uses the same four by four grid as
  // sixteen.
  const int cols = symbols == 1 ? 1 : symbols <= 4 ? 2 : 4;
  const int rows = symbols <= 2 ? 1 : symbols == 4 ? 2 : 4;
  const double s = cols == 1 ? (o.margin ? 0.4 : 1.0) : cols == 2 ? (o.margin ? 0.4 : 0.5) : (o.margin ? 0.2 : 0.25);
  // Half the unused width and height, as in (128 - 2 * 0.4 * 128) * 0.5 = 12.8. Floating point
  // leaves a tiny error here, which the rounding to twelve decimals removes.
  std::string gt = o.margin ? transform(std::pair{(128 - (cols * s) * 128) * 0.5, (128 - (rows * s) * 128) * 0.5},
                                        true, s)
                            : transform(std::nullopt, true, s);
  // Column and row for the eight-symbol grid, read in parallel: symbol 1 is at 3, 0 and symbol 4
  // at 1, 1.
  const int ex[8] = {0, 3, 0, 3, 1, 2, 1, 2}, ey[8] = {0, 0, 3, 3, 1, 1, 2, 2};
  std::string groups;
  for (size_t i = 0; i < symbols; ++i) {
    int x = symbols == 8 ? ex[i] : int(i) % cols, y = symbols == 8 ? ey[i] : int(i) / cols;
    // Used without a check, so each phoneme must have a symbol. The caller ensures it by picking
    // names from the symbol table.
    auto els = generated_symbol_elements(ph[i]);
    std::string inner;
    for (size_t k = 0; k < (o.icon ? els->size() : 1); ++k) {
      // An attribute bound to a colour slot takes the colour from the options; any other keeps the
      // text from the table. Both are escaped when the tag is written.
      std::vector<Attr> attrs;
      for (const SymbolAttribute& a : (*els)[k].attributes)
        attrs.push_back({a.name, a.slot == ValueSlot::Foreground   ? std::string_view(o.foreground)
                                 : a.slot == ValueSlot::Background ? std::string_view(o.background)
                                                                   : a.text});
      inner += "<" + open_tag((*els)[k].tag, attrs) + "/>";
    }
    std::string cell = transform(std::pair{128.0 * x, 128.0 * y}, false, 0);
    groups += element("g", {{"transform", cell}}, inner);
  }
  // 0.0078125 is 1/128 and exact in binary, so the only rounding comes from the multiplication and
  // from adding 0.33.
  std::string stroke = format_number(o.icon ? 0.8 : o.size * 0.0078125 + 0.33);
  std::string outer = element("g",
                              {{"transform", gt}, {"stroke-width", stroke}, {"stroke-linecap", "square"},
                               {"fill", o.foreground}, {"stroke", o.background}},
                              groups);
  // Written by hand as a self-closing tag, because the element helper adds a separate closing tag.
  std::string rect = "<" + open_tag("rect", {{"fill", o.background}, {"width", "128"}, {"height", "128"}}) + "/>";
  std::string sz = std::to_string(o.size);
  std::string style = "display: block; width: " + sz + "px; height: " + sz + "px;";
  return element("svg",
                 {{"style", style}, {"width", sz}, {"height", sz}, {"viewBox", "0 0 128 128"}, {"version", "1.1"},
                  {"xmlns", "http://www.w3.org/2000/svg"}},
                 rect + outer);
}

TEST(SigilDocument, AgreesWithTheAlgorithmWrittenOut) {
  std::mt19937 rng(11);
  auto entries = symbol_entries();
  // Plain names, each of the four escaped characters, the apostrophe that is not escaped, and an
  // empty colour.
  const std::vector<std::string> colours = {"white", "black", "#ff0000", "a&b", "\"q\"", "<x>", "it's", ""};
  int checked = 0;
  for (size_t phonemes : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16}) {
    for (int k = 0; k < 60; ++k) {
      std::string patp = "~";
      for (size_t i = 0; i < phonemes; ++i) {
        if (i > 0 && i % 2 == 0) patp += '-';
        patp += entries[rng() % entries.size()].phoneme;
      }
      SigilOptions o;
      o.icon = rng() % 2;
      o.margin = rng() % 2;
      // About one size in three spans the full 32 bits, the rest stay below 300, so both long and
      // ordinary numbers are compared.
      o.size = rng() % 3 == 0 ? rng() : rng() % 300;
      o.foreground = colours[rng() % colours.size()];
      o.background = colours[rng() % colours.size()];
      SigilResult r = sigil_with_options(patp, o);
      ASSERT_TRUE(r.ok()) << patp;
      ASSERT_EQ(r.value(), reference(patp, o)) << patp;
      // Holds only if the exact length was known before writing: too small a reservation would
      // have grown the string, too large a one would leave spare capacity. Documents are far
      // longer than a short string's built-in buffer.
      EXPECT_EQ(r.value().capacity(), r.value().size()) << "reserved exactly once";
      ++checked;
    }
  }
  // Eleven lengths times 60 rounds, which proves that no round was skipped.
  EXPECT_EQ(checked, 660);
}

// ---- the command ----------------------------------------------------------------------------

TEST(RenderSigilCommand, DefaultsArgumentsAndErrors) {
  commands::RenderSigilArgs args;
  args.patp = "~zod";
  auto r = commands::render_sigil(args);
  ASSERT_TRUE(r.ok());
  // Unset arguments must fall back to the same defaults as the renderer's options.
  EXPECT_EQ(*r, render("~zod"));

  args.icon = true;
  args.size = 108;
  args.margin = false;
  // These settings stay in args for the checks below, so later expectations start from the card
  // options too.
  EXPECT_EQ(*commands::render_sigil(args), render("~zod", card_options()));

  args.patp = "~nec";
  args.foreground = "red";
  args.background = "blue";
  SigilOptions o = card_options();
  o.foreground = "red";
  o.background = "blue";
  EXPECT_EQ(*commands::render_sigil(args), render("~nec", o));

  for (auto [patp, text] : std::vector<std::pair<std::string, std::string>>{
           {" ~zod", "@p value must start with '~'"},
           {"~zod ", "@p value contains invalid character ' '"},
           {"~abc", "no sigil symbol is defined for phoneme 'abc'"}}) {
    // The name reaches validation untrimmed: a leading space fails the tilde check and a trailing
    // one is an invalid character. The command's error is the plain message text.
    args.patp = patp;
    auto bad = commands::render_sigil(args);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), text);
  }
}

}  // namespace
}  // namespace hollin::sigil
