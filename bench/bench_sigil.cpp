// Sigil rendering speed against the JavaScript renderer (@urbit/sigil-js under node), measured in
// the same run, rounds taken in turn: planet sigils per second on one core, for random valid
// planet names and for ~sampel-palnet, in the ship card's form and in the plain one. Also the heap
// bytes each of our renders allocates. Goal: at least 700,000 planet sigils per second.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/fs.h"
#include "sigil/sigil.h"

namespace {

// Both counters have constant initial values, so they are ready before any static object's
// constructor can allocate. They only grow, and readers take the difference of two loads.
std::atomic<size_t> g_alloc_bytes{0};
std::atomic<size_t> g_alloc_calls{0};

}  // namespace

// Replaces the allocator for the whole program, so the harness's own strings and vectors are
// counted too. The size added is the one requested, not what malloc rounds it up to.
void* operator new(std::size_t n) {
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for a lack of memory, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must end in free, because the operator new above takes its memory from malloc.
// Nothing is subtracted, so the counters hold totals allocated and not live bytes.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hollin::sigil::SigilOptions;
using hollin::sigil::sigil_with_options;

// The syllables of ship names, in their order: a planet is prefix+suffix-prefix+suffix.
constexpr std::string_view kPrefixes =
    "dozmarbinwansamlitsighidfidlissogdirwacsabwissibrigsoldopmodfoglidhopdardorlorhodfolrintogsilmir"
    "holpaslacrovlivdalsatlibtabhanticpidtorbolfosdotlosdilforpilramtirwintadbicdifrocwidbisdasmidlop"
    "rilnardapmolsanlocnovsitnidtipsicropwitnatpanminritpodmottamtolsavposnapnopsomfinfonbanmorworsip"
    "ronnorbotwicsocwatdolmagpicdavbidbaltimtasmalligsivtagpadsaldivdactansidfabtarmonranniswolmispal"
    "lasdismaprabtobrollatlonnodnavfignomnibpagsopralbilhaddocridmocpacravripfaltodtiltinhapmicfanpat"
    "taclabmogsimsonpinlomrictapfirhasbosbatpochactidhavsaplindibhosdabbitbarracparloddosbortochilmac"
    "tomdigfilfasmithobharmighinradmashalraglagfadtopmophabnilnosmilfopfamdatnoldinhatnacrisfotribhoc"
    "nimlarfitwalrapsarnalmoslandondanladdovrivbacpollaptalpitnambonrostonfodponsovnocsorlavmatmipfip";
constexpr std::string_view kSuffixes =
    "zodnecbudwessevpersutletfulpensytdurwepserwylsunrypsyxdyrnuphebpeglupdepdysputlughecryttyvsydnex"
    "lunmeplutseppesdelsulpedtemledtulmetwenbynhexfebpyldulhetmevruttylwydtepbesdexsefwycburderneppur"
    "rysrebdennutsubpetrulsynregtydsupsemwynrecmegnetsecmulnymtevwebsummutnyxrextebfushepbenmuswyxsym"
    "selrucdecwexsyrwetdylmynmesdetbetbeltuxtugmyrpelsyptermebsetdutdegtexsurfeltudnuxruxrenwytnubmed"
    "lytdusnebrumtynseglyxpunresredfunrevrefmectedrusbexlebduxrynnumpyxrygryxfeptyrtustyclegnemfermer"
    "tenlusnussyltecmexpubrymtucfyllepdebbermughuttunbylsudpemdevlurdefbusbeprunmelpexdytbyttyplevmyl"
    "wedducfurfexnulluclennerlexrupnedlecrydlydfenwelnydhusrelrudneshesfetdesretdunlernyrsebhulryllud"
    "remlysfynwerrycsugnysnyllyndyndemluxfedsedbecmunlyrtesmudnytbyrsenwegfyrmurtelreptegpecnelnevfes";
// 768 is 256 syllables of three letters. The lists have no separators, so one lost letter would
// shift every syllable after it.
static_assert(kPrefixes.size() == 768 && kSuffixes.size() == 768);

// The fixed seed gives the same names on every run, which keeps runs comparable. Names are drawn
// independently, so duplicates can occur.
std::vector<std::string> random_planets(size_t count) {
  std::mt19937 rng(42);
  // A draw of 2 gives offset 6: "bin" among the prefixes, "bud" among the suffixes. The highest,
  // 255, gives offset 765, the last three letters.
  auto syllable = [&](std::string_view list) { return list.substr(3 * (rng() % 256), 3); };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string p = "~";
    p.append(syllable(kPrefixes)).append(syllable(kSuffixes)).append("-");
    p.append(syllable(kPrefixes)).append(syllable(kSuffixes));
    out.push_back(p);
  }
  return out;
}

constexpr int kRounds = 5;
constexpr int kPasses = 20;

struct Form {
  // Also the first word of each command sent to the reference, and "card" selects the goal line in
  // compare().
  const char* name;   // the reference's name for it
  const char* label;  // what it draws
  SigilOptions options;
};

void compare(const std::string& list_name, const std::vector<std::string>& names, const std::string& dir,
             const std::vector<Form>& forms) {
  // Numbers the files across calls, so the second list goes to names-2.txt and does not overwrite
  // the first.
  static int lists = 0;
  std::string file = dir + "/names-" + std::to_string(++lists) + ".txt";
  std::string text;
  for (const auto& n : names) text += n + "\n";
  (void)hollin::fs::write_file_atomic(file, text);
  bench::NodeReference js;
  bool have_js = js.start("sigil.mjs", {file});
  std::printf("%s (%zu names, %d passes a round, %d rounds)\n", list_name.c_str(), names.size(), kPasses, kRounds);
  const double renders = double(names.size()) * kPasses;
  for (const Form& f : forms) {
    // Sums the output sizes and is tested at the end of the loop, so the renders have a result
    // that is used and cannot be dropped as dead code.
    size_t sink = 0;
    for (const auto& n : names) sink += sigil_with_options(n, f.options).value().size();  // warm up
    // Two untimed passes warm the reference. If this fails, later asks return -1 and interleave()
    // leaves its figures out.
    if (have_js) js.ask(std::string(f.name) + " 2");
    auto ours = [&] {
      return bench::seconds_of([&] {
        for (int p = 0; p < kPasses; ++p)
          for (const auto& n : names) sink += sigil_with_options(n, f.options).value().size();
      });
    };
    // Stays empty without node, and interleave() then times only our side.
    std::function<double()> ref;
    if (have_js) ref = [&] { return js.ask(std::string(f.name) + " " + std::to_string(kPasses)); };
    bench::Pairs p = bench::interleave(kRounds, ours, ref);
    bench::print_pairs(f.label, "sigil-js", p, [&](double t) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.0f/s", renders / t);
      return std::string(buf);
    });
    if (std::string(f.name) == "card") {
      // With 4096 names a round is 81,920 renders, so the goal needs a median of about 0.117 s or
      // less.
      double rate = renders / bench::spread_of(p.ours).median;
      std::printf("  goal: at least 700000 sigils/s: %s\n", rate >= 700000 ? "met" : "NOT met");
    }
    if (sink == 0) std::puts("");
  }
}

void allocations(const std::vector<std::string>& names, const Form& f) {
  size_t renders = 0, output = 0;
  // Starting values taken just before the loop leave out everything allocated earlier. The closing
  // loads come before printf, so its own allocations are not counted either.
  const size_t bytes0 = g_alloc_bytes.load(), calls0 = g_alloc_calls.load();
  for (int p = 0; p < kPasses; ++p)
    for (const auto& n : names) {
      output += sigil_with_options(n, f.options).value().size();
      ++renders;
    }
  const size_t bytes = g_alloc_bytes.load() - bytes0, calls = g_alloc_calls.load() - calls0;
  std::printf("  %-30s %.1f bytes allocated a sigil in %.2f allocations, %.0f bytes of SVG\n", f.label,
              double(bytes) / renders, double(calls) / renders, double(output) / renders);
}

}  // namespace

int main() {
  // Writing to a reference that has exited would otherwise kill this process. With the signal
  // ignored the write fails and ask() reports it.
  hollin::ignore_sigpipe();
  auto dir = hollin::fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  SigilOptions card;
  card.icon = true;
  card.size = 108;
  card.margin = false;
  const std::vector<Form> forms = {{"card", "ship card (108 px, all shapes)", card},
                                   {"plain", "plain (128 px, base shapes)", SigilOptions{}}};
  const std::vector<std::string> planets = random_planets(4096);
  compare("random planets", planets, dir.value(), forms);
  // The same count as the random list, so a round has equal work and the two rates compare
  // directly.
  compare("~sampel-palnet", std::vector<std::string>(4096, "~sampel-palnet"), dir.value(), forms);
  std::printf("heap use of ours\n");
  for (const Form& f : forms) allocations(planets, f);
  (void)hollin::fs::remove_all(dir.value());
  return 0;
}
