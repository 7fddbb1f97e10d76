// Until the window exists the launcher only names the build.
#include <iostream>

#include "stand/version.h"

int main() {
  std::cout << "Orvalda, версія " << stand::build_label() << '\n';
  return 0;
}
