#include "entry.h"

int main(int argc, char** argv) {
  // The program name is dropped when present; an argc of 0 gives an empty list, which run_main
  // treats as a native launch.
  tavik_link::Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavik_link::run_main(std::move(args));
}
