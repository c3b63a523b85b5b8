// Facts of the generated symbol table, checked from the table the program is built with.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sigil/symbols.h"

namespace hollin::sigil {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;  // "FG" / "BG" for the slots

// Flattens the attributes to name and value pairs in stored order, so comparing two results also
// compares the order. A slot has no text of its own, so the word "FG" or "BG" takes its place.
Attrs attrs_of(const SymbolElement& e) {
  Attrs out;
  for (const SymbolAttribute& a : e.attributes) {
    std::string v = a.slot == ValueSlot::Foreground   ? "FG"
                    : a.slot == ValueSlot::Background ? "BG"
                                                      : std::string(a.text);
    out.emplace_back(std::string(a.name), v);
  }
  return out;
}

// One line per element, used as a map key by the base shape test: the tag, then " name=value" for
// each attribute in stored order, as in "circle cx=64 cy=64 r=64
// vector-effect=non-scaling-stroke".
std::string describe(const SymbolElement& e) {
  std::string s(e.tag);
  for (const auto& [n, v] : attrs_of(e)) s += " " + n + "=" + v;
  return s;
}

std::string attr(const SymbolElement& e, std::string_view name) {
  for (const auto& [n, v] : attrs_of(e))
    if (n == name) return v;
  return "<none>";
}

// The rows are joined into one string at compile time. The blank that closes a row keeps its last
// word apart from the first word of the next; without it two phonemes would run together and the
// count would come to 511.
constexpr const char* kKeys =
    "bac bal ban bar bat bec bel ben bep ber bes bet bex bic bid bil bin bis bit bol bon bor bos bot bud bur bus "
    "byl byn byr byt dab dac dal dan dap dar das dat dav deb dec def deg del dem den dep der des det dev dex dib "
    "dif dig dil din dir dis div doc dol don dop dor dos dot dov doz duc dul dun dur dus dut dux dyl dyn dyr dys "
    "dyt fab fad fal fam fan fas feb fed fel fen fep fer fes fet fex fid fig fil fin fip fir fit fod fog fol fon "
    "fop for fos fot ful fun fur fus fyl fyn fyr hab hac had hal han hap har has hat hav heb hec hep hes het hex "
    "hid hil hin hob hoc hod hol hop hos hul hus hut lab lac lad lag lan lap lar las lat lav leb lec led leg len "
    "lep ler let lev lex lib lid lig lin lis lit liv loc lod lom lon lop lor los luc lud lug lun lup lur lus lut "
    "lux lyd lyn lyr lys lyt lyx mac mag mal map mar mas mat meb mec med meg mel mep mer mes met mev mex mic mid "
    "mig mil min mip mir mis mit moc mod mog mol mon mop mor mos mot mud mug mul mun mur mus mut myl myn myr nac "
    "nal nam nap nar nat nav neb nec ned nel nem nep ner nes net nev nex nib nid nil nim nis noc nod nol nom nop "
    "nor nos nov nub nul num nup nus nut nux nyd nyl nym nyr nys nyt nyx pac pad pag pal pan par pas pat pec ped "
    "peg pel pem pen per pes pet pex pic pid pil pin pit poc pod pol pon pos pub pun pur put pyl pyx rab rac rad "
    "rag ral ram ran rap rav reb rec red ref reg rel rem ren rep res ret rev rex rib ric rid rig ril rin rip ris "
    "rit riv roc rol ron rop ros rov ruc rud rul rum run rup rus rut rux ryc ryd ryg ryl rym ryn ryp rys ryt ryx "
    "sab sal sam san sap sar sat sav seb sec sed sef seg sel sem sen sep ser set sev sib sic sid sig sil sim sip "
    "sit siv soc sog sol som son sop sor sov sub sud sug sul sum sun sup sur sut syd syl sym syn syp syr syt syx "
    "tab tac tad tag tal tam tan tap tar tas teb tec ted teg tel tem ten tep ter tes tev tex tic tid til tim tin "
    "tip tir tob toc tod tog tol tom ton top tor tuc tud tug tul tun tus tux tyc tyd tyl tyn typ tyr tyv wac wal "
    "wan wat web wed weg wel wen wep wer wes wet wex wic wid win wis wit wol wor wyc wyd wyl wyn wyt wyx zod";

TEST(SymbolTable, KeysAreThe512PhonemesInOrder) {
  std::vector<std::string> want;
  std::istringstream in(kKeys);
  // Extraction skips any run of blanks and stops at the end of the text, so no empty word is
  // added.
  for (std::string k; in >> k;) want.push_back(k);
  // Checks the list in this test before the table is held against it, so a slip in the list shows
  // up as such.
  ASSERT_EQ(want.size(), 512u);
  std::vector<std::string> got;
  for (const SymbolEntry& e : symbol_entries()) got.emplace_back(e.phoneme);
  // Comparing whole vectors catches a missing, extra, repeated or misplaced key in one step.
  EXPECT_EQ(got, want);
  // Walking the table does not prove that the lookup finds every key, so each one is also asked
  // for by name.
  for (const std::string& k : want) {
    auto els = generated_symbol_elements(k);
    ASSERT_TRUE(els.has_value()) << k;
  }
}

TEST(SymbolTable, LookupIsExactAndHandsOutViews) {
  // Near misses by case, by length and by a word outside the list. These are C strings, so the
  // last one ends at its zero byte and is read as "zo".
  for (const char* bad : {"ZOD", "Zod", "zo", "zodd", "", "abc", "zo\0"}) {
    EXPECT_FALSE(generated_symbol_elements(bad).has_value()) << bad;
  }
  // An explicit length carries the zero byte into the key. The first view is "zod" plus a zero,
  // four bytes long; the second has the three bytes of a real phoneme but ends in a zero. A lookup
  // that stopped at the zero, or padded short keys, could take either for a match.
  EXPECT_FALSE(generated_symbol_elements(std::string_view("zod\0", 4)).has_value());
  EXPECT_FALSE(generated_symbol_elements(std::string_view("zo\0", 3)).has_value());
  auto a = generated_symbol_elements("hos");
  // The key is a temporary string that is gone after this line, so the result must not depend on
  // the storage of the key.
  auto b = generated_symbol_elements(std::string("hos"));
  ASSERT_TRUE(a && b);
  // Equal addresses show that both lookups hand out the same table storage and not a fresh copy
  // per call.
  EXPECT_EQ(a->data(), b->data());
  // Eleven is the highest element count in the table, and the count test below finds it just once.
  // The two symbols after it have the lowest count, a base shape with nothing drawn on it.
  EXPECT_EQ(a->size(), 11u);
  EXPECT_EQ(generated_symbol_elements("zod")->size(), 1u);
  EXPECT_EQ(generated_symbol_elements("bin")->size(), 1u);
}

// Tallies the whole table in one pass and compares the totals, so a changed, lost or added element
// shows even where no other test looks at that symbol.
TEST(SymbolTable, CountsByElementsTagsAndAttributes) {
  std::map<size_t, int> by_count;
  std::map<std::string, int> by_tag;
  std::set<std::string> names;
  size_t total = 0;
  int fg_circle_stroke = 0, bg_circle_fill = 0, bg_path_fill = 0, other_slots = 0;
  for (const SymbolEntry& e : symbol_entries()) {
    by_count[e.elements.size()]++;
    total += e.elements.size();
    for (const SymbolElement& el : e.elements) {
      by_tag[std::string(el.tag)]++;
      for (const SymbolAttribute& a : el.attributes) {
        names.emplace(a.name);
        // A slot's colour is not part of the table, so text beside a slot would be a second value
        // for the same attribute.
        if (a.slot != ValueSlot::Text) EXPECT_TRUE(a.text.empty());
        // Sorts the slots into the three places where they are expected. A slot anywhere else,
        // such as a foreground fill or a colour on a line, ends in the last counter, which must
        // stay at zero.
        if (a.slot == ValueSlot::Foreground && el.tag == "circle" && a.name == "stroke")
          ++fg_circle_stroke;
        else if (a.slot == ValueSlot::Background && el.tag == "circle" && a.name == "fill")
          ++bg_circle_fill;
        else if (a.slot == ValueSlot::Background && el.tag == "path" && a.name == "fill")
          ++bg_path_fill;
        else if (a.slot != ValueSlot::Text)
          ++other_slots;
      }
    }
  }
  // Keys are elements per symbol, values are how many symbols have that many. The values add up to
  // 512, and key times value, 7 + 252 + 375 + 504 + 360 + 222 + 105 + 8 + 18 + 11, gives the total
  // of 1862. The tag counts below add up to the same total, so a change to the table has to be
  // carried through all three.
  EXPECT_EQ(by_count, (std::map<size_t, int>{{1, 7}, {2, 126}, {3, 125}, {4, 126}, {5, 72}, {6, 37}, {7, 15},
                                              {8, 1}, {9, 2}, {11, 1}}));
  EXPECT_EQ(total, 1862u);
  EXPECT_EQ(by_tag, (std::map<std::string, int>{{"path", 937}, {"circle", 652}, {"line", 208}, {"rect", 65}}));
  // The set must match exactly, so an attribute name that is new to the table fails here.
  EXPECT_EQ(names, (std::set<std::string>{"d", "cx", "cy", "r", "x1", "y1", "x2", "y2", "width", "height", "fill",
                                          "stroke", "fill-rule", "clip-rule", "transform", "vector-effect"}));
  EXPECT_EQ(fg_circle_stroke, 241);
  EXPECT_EQ(bg_circle_fill, 242);
  EXPECT_EQ(bg_path_fill, 36);
  EXPECT_EQ(other_slots, 0);
}

// Counts the first element of every symbol. The fourteen counts add up to 512, one base shape per
// symbol. The 65 rects here are also all the rects of the tag count, so a rect occurs only as a
// base shape.
TEST(SymbolTable, BaseShapesAreTheFourteen) {
  // Comes last in the keys because the description follows stored order and the attribute is
  // stored last on these shapes.
  const std::string nse = " vector-effect=non-scaling-stroke";
  const std::map<std::string, int> want = {
      {"circle cx=64 cy=64 r=64" + nse, 78},
      {"circle cx=64 cy=64 r=64 stroke=none", 1},
      {"rect width=128 height=128" + nse, 65},
      {"path d=M0 0C0 70.6925 57.3075 128 128 128V0H0Z" + nse, 67},
      {"path d=M128 128C128 57.3076 70.6925 6.18013e-06 1.11901e-05 0L0 128L128 128Z" + nse, 61},
      {"path d=M64 0H128V128H64C28.6538 128 0 99.3462 0 64C0 28.6538 28.6538 0 64 0Z" + nse, 53},
      {"path d=M128 0C57.3075 8.42999e-07 -8.42999e-07 57.3075 0 128H128V0Z" + nse, 42},
      {"path d=M5.59506e-06 128C70.6925 128 128 70.6925 128 0L0 5.59506e-06L5.59506e-06 128Z" + nse, 37},
      {"path d=M64 128H0L5.59506e-06 0L64 5.59506e-06C99.3462 8.68512e-06 128 28.6538 128 64C128 99.3462 "
       "99.3462 128 64 128Z" + nse, 35},
      {"path d=M0.0541 0C70.7217 0.0292317 128 57.3256 128 128C57.3177 128 0.0164917 70.7089 7.62806e-06 "
       "0.0305091C7.62851e-06 0.0203397 -4.44317e-10 0.01017 0 0H0.0541Z" + nse, 30},
      {"path d=M0 127.946C0.0292286 57.2783 57.3256 3.08928e-06 128 0C128 70.6823 70.7089 127.984 0.0305092 "
       "128C0.0203397 128 0.01017 128 2.36469e-09 128L0 127.946Z" + nse, 25},
      {"path d=M128 64V128H0L2.79753e-06 64C4.34256e-06 28.6538 28.6538 -1.54503e-06 64 0C99.3462 1.54503e-06 "
       "128 28.6538 128 64Z" + nse, 7},
      {"path d=M0 64L5.59506e-06 0L128 1.11901e-05V64C128 99.3462 99.3462 128 64 128C28.6538 128 -4.6351e-06 "
       "99.3462 0 64Z" + nse, 6},
      {"path d=M64 128H0L5.59506e-06 -7.62939e-06L64 -2.03434e-06C99.3462 1.05573e-06 128 28.6538 128 64C128 "
       "99.3462 99.3462 128 64 128Z" + nse, 5},
  };
  std::map<std::string, int> got;
  // Taking the first element needs a symbol that is not empty; the count test has no entry for
  // zero elements. A new key starts at zero before it is raised.
  for (const SymbolEntry& e : symbol_entries()) got[describe(e.elements[0])]++;
  EXPECT_EQ(got, want);
  // Names the one symbol behind the single entry with stroke=none.
  EXPECT_EQ(describe(generated_symbol_elements("sun")->front()), "circle cx=64 cy=64 r=64 stroke=none");
}

TEST(SymbolTable, DetailIdioms) {
  // The two counters tell apart which circle carries which slot: the usual dot strokes the outer
  // circle in the foreground and fills the inner one with the background, and the reversed dot
  // swaps the two. "nec" below has the usual kind, "dab" the reversed one.
  int reversed_dots = 0, dots = 0;
  for (const SymbolEntry& e : symbol_entries()) {
    for (size_t i = 0; i < e.elements.size(); ++i) {
      const SymbolElement& el = e.elements[i];
      // A hollow dot: radius 11.5 then 9 on one centre, one colour slot each.
      if (el.tag == "circle" && attr(el, "r") == "11.5") {
        // Must come before the next element is read, since an outer circle at the end of the list
        // would lead past it.
        ASSERT_LT(i + 1, e.elements.size()) << e.phoneme;
        const SymbolElement& inner = e.elements[i + 1];
        EXPECT_EQ(attr(inner, "r"), "9") << e.phoneme;
        EXPECT_EQ(attr(inner, "cx"), attr(el, "cx")) << e.phoneme;
        EXPECT_EQ(attr(inner, "cy"), attr(el, "cy")) << e.phoneme;
        // A pair that fits neither pattern raises neither counter, and the sum at the end then
        // falls short.
        if (attr(el, "stroke") == "FG" && attr(inner, "fill") == "BG") ++dots;
        if (attr(el, "fill") == "BG" && attr(inner, "stroke") == "FG") ++reversed_dots;
      }
      // Such a path draws a ring in one element, with the hole as a second outline. In "bec" the
      // outlines around 64,64 reach to 80 and to 72, so the radii are 16 and 8. The even-odd rule
      // leaves the inner area open whichever way the outlines run.
      if (attr(el, "fill-rule") == "evenodd") {
        EXPECT_EQ(el.tag, "path") << e.phoneme;
        EXPECT_EQ(attr(el, "clip-rule"), "evenodd") << e.phoneme;
        EXPECT_EQ(attr(el, "stroke"), "none") << e.phoneme;
        EXPECT_EQ(attr(el, "fill"), "BG") << e.phoneme;
      }
    }
  }
  EXPECT_EQ(reversed_dots, 21);
  // The other three slotted circles are single small dots of radius 8.
  EXPECT_EQ(dots + reversed_dots, 240);
}

TEST(SymbolTable, NumberTextsAreStoredAsWritten) {
  // Samples with an exponent, a minus sign or many digits, which reading into a number and
  // printing again could change, for example to a form without the exponent.
  std::set<std::string> wanted = {"5.59506e-06", "2.18557e-08", "-0.0029152", "127.997", "0.707107"};
  // Strikes out each sample once some attribute text contains it. Erasing returns the next
  // position, so the inner loop has no step of its own; stepping from an erased entry would be
  // invalid.
  for (const SymbolEntry& e : symbol_entries())
    for (const SymbolElement& el : e.elements)
      for (const SymbolAttribute& a : el.attributes)
        for (auto it = wanted.begin(); it != wanted.end();)
          it = a.text.find(*it) != std::string_view::npos ? wanted.erase(it) : std::next(it);
  EXPECT_TRUE(wanted.empty());
}

TEST(SymbolTable, WrittenOutEntries) {
  const std::string NSE = "vector-effect";
  const std::string nss = "non-scaling-stroke";
  // Holds an expected element with slots already written as words, in the form that attrs_of
  // gives, so the two lists compare directly.
  struct El {
    std::string tag;
    Attrs attrs;
  };
  // Between them these symbols cover a lone base shape, hollow dots in both orders, lines with a
  // transform and an even-odd ring. An attribute that the table leaves out is left out here too,
  // such as x1 on the line of "dab".
  const std::map<std::string, std::vector<El>> want = {
      {"zod", {{"circle", {{"cx", "64"}, {"cy", "64"}, {"r", "64"}, {NSE, nss}}}}},
      {"bin", {{"rect", {{"width", "128"}, {"height", "128"}, {NSE, nss}}}}},
      {"nec",
       {{"path", {{"d", "M128 128C128 57.3076 70.6925 6.18013e-06 1.11901e-05 0L0 128L128 128Z"}, {NSE, nss}}},
        {"circle", {{"cx", "32"}, {"cy", "32"}, {"r", "11.5"}, {NSE, nss}, {"stroke", "FG"}}},
        {"circle", {{"cx", "32"}, {"cy", "32"}, {"r", "9"}, {"fill", "BG"}, {NSE, nss}}},
        {"circle", {{"cx", "96"}, {"cy", "96"}, {"r", "11.5"}, {NSE, nss}, {"stroke", "FG"}}},
        {"circle", {{"cx", "96"}, {"cy", "96"}, {"r", "9"}, {"fill", "BG"}, {NSE, nss}}},
        {"path", {{"d", "M64 0L64 128"}, {NSE, nss}, {"fill", "none"}}}}},
      {"bal",
       {{"path",
         {{"d", "M0.0541 0C70.7217 0.0292317 128 57.3256 128 128C57.3177 128 0.0164917 70.7089 7.62806e-06 "
                "0.0305091C7.62851e-06 0.0203397 -4.44317e-10 0.01017 0 0H0.0541Z"},
          {NSE, nss}}},
        {"circle", {{"cx", "32"}, {"cy", "32"}, {"r", "11.5"}, {NSE, nss}, {"stroke", "FG"}}},
        {"circle", {{"cx", "32"}, {"cy", "32"}, {"r", "9"}, {"fill", "BG"}, {NSE, nss}}},
        {"line",
         {{"x1", "0.5"}, {"y1", "-0.5"}, {"x2", "181.5"}, {"y2", "-0.5"},
          {"transform", "matrix(-0.707107 0.707107 0.707107 0.707107 128.71 0)"}, {NSE, nss}, {"fill", "none"}}},
        {"line", {{"x1", "128"}, {"y1", "32.0072"}, {"x2", "32.7071"}, {"y2", "127.3"}, {NSE, nss}, {"fill", "none"}}},
        {"line", {{"x1", "128"}, {"y1", "64.0072"}, {"x2", "64.7071"}, {"y2", "127.3"}, {NSE, nss}, {"fill", "none"}}},
        {"line",
         {{"x1", "128"}, {"y1", "96.0072"}, {"x2", "96.7071"}, {"y2", "127.3"}, {NSE, nss}, {"fill", "none"}}}}},
      {"bec",
       {{"path", {{"d", "M128 128C128 57.3076 70.6925 6.18013e-06 1.11901e-05 0L0 128L128 128Z"}, {NSE, nss}}},
        {"path", {{"d", "M-0.00280762 0L127.997 128"}, {NSE, nss}, {"fill", "none"}}},
        {"path",
         {{"fill-rule", "evenodd"}, {"clip-rule", "evenodd"}, {"stroke", "none"},
          {"d", "M80 64C80 72.8366 72.8366 80 64 80C55.1634 80 48 72.8366 48 64C48 55.1634 55.1634 48 64 48C72.8366 "
                "48 80 55.1634 80 64ZM64 72C68.4183 72 72 68.4183 72 64C72 59.5817 68.4183 56 64 56C59.5817 56 56 "
                "59.5817 56 64C56 68.4183 59.5817 72 64 72Z"},
          {"fill", "BG"}}}}},
      {"dab",
       {{"path", {{"d", "M0 0C0 70.6925 57.3075 128 128 128V0H0Z"}, {NSE, nss}}},
        {"line",
         {{"y1", "-0.5"}, {"x2", "45.2548"}, {"y2", "-0.5"},
          {"transform", "matrix(0.707107 -0.707107 -0.707107 -0.707107 79.65 47.6499)"}, {NSE, nss},
          {"fill", "none"}}},
        {"circle", {{"cx", "16"}, {"cy", "112"}, {"r", "11.5"}, {"fill", "BG"}, {NSE, nss}}},
        {"circle", {{"cx", "16"}, {"cy", "112"}, {"r", "9"}, {NSE, nss}, {"stroke", "FG"}}}}},
  };
  for (const auto& [phoneme, elements] : want) {
    SCOPED_TRACE(phoneme);
    auto got = generated_symbol_elements(phoneme);
    ASSERT_TRUE(got.has_value());
    // Stops this test on a different length, since the loop below indexes both lists by the
    // expected one.
    ASSERT_EQ(got->size(), elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ((*got)[i].tag, elements[i].tag) << i;
      // Order matters here: in "nec" a background fill stands before the vector effect, but
      // fill=none stands after it.
      EXPECT_EQ(attrs_of((*got)[i]), elements[i].attrs) << i;
    }
  }
}

}  // namespace
}  // namespace hollin::sigil
