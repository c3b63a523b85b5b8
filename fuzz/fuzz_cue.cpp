// cue on arbitrary bytes: it must never crash, hang or read past its input, and a noun it accepts
// whose atoms are all in shortest form must jam to bytes that cue back to an equal noun. (cue keeps
// atoms as read, so hostile input can give atoms with trailing zero bytes; their bit_len then
// undercounts the bits that jam writes, and such a jam need not cue.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "noun/serdes.h"

namespace {

bool shortest_form(const hollin::noun::Noun& root) {
  std::vector<const hollin::noun::Noun*> stack{&root};
  size_t steps = 0;
  while (!stack.empty() && ++steps < 1'000'000) {
    const hollin::noun::Noun* n = stack.back();
    stack.pop_back();
    if (n->is_cell()) {
      stack.push_back(&n->head());
      stack.push_back(&n->tail());
    } else {
      auto b = n->as_atom().bytes();
      if (!b.empty() && b.back() == 0) return false;
    }
  }
  return stack.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin::noun;
  Atom input = Atom::from_bytes(std::span<const uint8_t>(data, size));
  auto r = serdes::cue(input);
  if (!r.ok()) {
    (void)serdes::error_text(r.error());
    return 0;
  }
  const Noun& n = r.value();
  Atom again = serdes::jam(n);
  auto back = serdes::cue(again);
  if (shortest_form(n)) {
    if (!back.ok() || !(back.value() == n)) std::abort();
    if (!(serdes::jam(back.value()) == again)) std::abort();
  }
  return 0;
}
