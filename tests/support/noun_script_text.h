// A noun's jam as the "\\xHH" text that fake-runtime scripts take.
#pragma once

#include <cstdio>
#include <string>

#include "noun/serdes.h"

namespace hollin::test {

inline std::string hex_escaped(const noun::Noun& n) {
  auto a = noun::serdes::jam(n);
  std::string out;
  char buf[5];
  for (uint8_t b : a.bytes()) {
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace hollin::test
