// lab: packs from tested cells and the runs' files for lab tools, from a stand's results database.

#include <iostream>
#include <string>
#include <vector>

#include "lab.h"
#include "stand/util/platform.h"

int main(int argc, char** argv) {
  stand::platform::prepare_console();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return stand::lab::run(args, std::cout, std::cerr);
}
