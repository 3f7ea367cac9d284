// The reference for start-up timings: a C++ program that prints one line.
#include <cstdio>

int main() {
  std::puts("Velmora CLI v0.0.0 (commit: 0000000)");
  return 0;
}
