// Placeholder entry until the window exists.
#include <cstdio>

int main() {
  std::puts("nothing to run yet");
  return 0;
}
