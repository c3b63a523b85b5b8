// Every sigil is a well-formed SVG document whose elements are the ones the symbol table implies,
// as an outside XML parser (xmllint) reads it.
#include <gtest/gtest.h>

#include "commands/icons/phonemes.h"

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sigil/sigil.h"
#include "sigil/symbols.h"
#include "support/test_support.h"

namespace hollin::sigil {
namespace {

// One sigil to draw, with the line that the counting query should print for it.
struct Doc {
  std::string patp;
  SigilOptions options;
  std::string expected_counts;  // "all g path circle line rect svg-in-namespace"
};

// Works the counts out from the symbol table alone, without looking at the drawn text, so the two
// can disagree.
std::string expected_counts(const std::string& patp, const SigilOptions& o) {
  std::vector<std::string> ph = test::phonemes_of(patp);
  const size_t n = ph.size();
  const size_t symbols = test::symbol_count(n);
  std::map<std::string, size_t> tags = {{"g", 1 + symbols}, {"path", 0}, {"circle", 0}, {"line", 0}, {"rect", 1}};
  size_t all = 2 + 1 + symbols;  // svg, background square, outer group, one group per symbol
  for (size_t i = 0; i < symbols; ++i) {
    // Padding goes in front: with 3 phonemes and 4 symbols, index 0 is a "zod" and index 1 takes
    // the first phoneme.
    auto els = *generated_symbol_elements(i + n < symbols ? std::string("zod") : ph[i + n - symbols]);
    // With the icon option every element of the symbol is expected, otherwise only its first, the
    // base shape.
    for (size_t k = 0; k < (o.icon ? els.size() : 1); ++k) {
      tags[std::string(els[k].tag)]++;
      ++all;
    }
  }
  std::ostringstream os;
  // The closing 1 is the root svg element. For "zod" as the only symbol with the icon option the
  // line is "5 2 0 1 0 1 1".
  os << all << ' ' << tags["g"] << ' ' << tags["path"] << ' ' << tags["circle"] << ' ' << tags["line"] << ' '
     << tags["rect"] << " 1";
  return os.str();
}

std::vector<Doc> documents() {
  std::vector<Doc> docs;
  SigilOptions icon;
  icon.icon = true;
  // One document per phoneme, so every element of the table reaches the parser.
  for (const SymbolEntry& e : symbol_entries()) docs.push_back({"~" + std::string(e.phoneme), icon, ""});
  // A fixed seed gives the same documents on each run.
  std::mt19937 rng(3);
  auto entries = symbol_entries();
  // Several of these hold characters that would break an attribute value if written unescaped.
  const std::vector<std::string> colours = {"white", "#102030", "a&b", "\"q\"", "<x>", "it's"};
  // Stars, planets, moons and comets, and the counts in between that get padded.
  for (size_t phonemes : {2, 3, 4, 5, 8, 9, 16}) {
    for (int k = 0; k < 45; ++k) {
      std::string patp = "~";
      for (size_t i = 0; i < phonemes; ++i) {
        // Puts a hyphen after each second phoneme, so five are grouped as two, two and one.
        if (i > 0 && i % 2 == 0) patp += '-';
        patp += entries[rng() % entries.size()].phoneme;
      }
      SigilOptions o;
      // The periods of three and two pair up every mix of the two options within six rounds.
      o.icon = k % 3 != 0;
      o.margin = k % 2 == 0;
      o.size = rng() % 512;
      o.foreground = colours[rng() % colours.size()];
      o.background = colours[rng() % colours.size()];
      docs.push_back({patp, o, ""});
    }
  }
  for (Doc& d : docs) d.expected_counts = expected_counts(d.patp, d.options);
  return docs;
}

TEST(SigilXml, WellFormedWithTheImpliedElements) {
  test::TempDir dir;
  std::vector<Doc> docs = documents();
  ASSERT_EQ(docs.size(), 512u + 7 * 45);
  std::vector<std::string> files;
  for (size_t i = 0; i < docs.size(); ++i) {
    SigilResult r = sigil_with_options(docs[i].patp, docs[i].options);
    ASSERT_TRUE(r.ok()) << docs[i].patp;
    ASSERT_EQ(r.value().find('\n'), std::string::npos);
    files.push_back(dir.sub(std::to_string(i) + ".svg"));
    test::write_text(files.back(), r.value());
  }

  // All files go to one process; with this flag only complaints are printed, so the error text
  // must be empty.
  std::vector<std::string> argv = {"xmllint", "--noout"};
  argv.insert(argv.end(), files.begin(), files.end());
  RunOptions ro;
  ro.timeout = std::chrono::seconds(60);
  auto parsed = run_capture(argv, ro);
  ASSERT_TRUE(parsed.ok()) << "xmllint (Debian libxml2-utils) is needed: " << parsed.error();
  EXPECT_TRUE(parsed->status.success()) << parsed->err.substr(0, 2000);
  EXPECT_EQ(parsed->err, "");

  // The elements sit in the SVG namespace, where a plain name such as //g would not match, hence
  // local-name().
  const std::string xpath =
      "concat(count(//*), ' ', count(//*[local-name()='g']), ' ', count(//*[local-name()='path']), ' ', "
      "count(//*[local-name()='circle']), ' ', count(//*[local-name()='line']), ' ', "
      "count(//*[local-name()='rect']), ' ', "
      "count(/*[local-name()='svg' and namespace-uri()='http://www.w3.org/2000/svg']))";
  argv = {"xmllint", "--xpath", xpath};
  argv.insert(argv.end(), files.begin(), files.end());
  auto counted = run_capture(argv, ro);
  ASSERT_TRUE(counted.ok()) << counted.error();
  ASSERT_TRUE(counted->status.success()) << counted->err.substr(0, 2000);
  std::istringstream lines(counted->out);
  std::string line;
  // Results are matched to documents by position, so both follow the order of the file arguments.
  for (const Doc& d : docs) {
    ASSERT_TRUE(std::getline(lines, line)) << d.patp;
    EXPECT_EQ(line, d.expected_counts) << d.patp;
  }
  // A line left over would mean that the positions had slipped.
  EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace hollin::sigil
