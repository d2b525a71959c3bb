/*
 * Passes the process arguments to `ostreld::main_entry` and exits with whatever status it returns.
 */
#include "ostreld/ostreld/entry.hpp"

int main(int argc, char** argv) {
  return ostreld::main_entry(argc, argv);
}
