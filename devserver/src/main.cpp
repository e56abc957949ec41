/*
 * Passes every argument after the program name to main_entry.
 */
#include "entry.h"

int main(int argc, char** argv) {
  return devserver::main_entry({argv + (argc > 0 ? 1 : 0), argv + argc});
}
