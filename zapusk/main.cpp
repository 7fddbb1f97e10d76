// The windowed program: the launcher's preparation around start-up.
#include <filesystem>
#include <string>
#include <vector>

#include "stand/app/launcher.h"
#include "stand/app/startup.h"

#ifdef _WIN32
#include "stand/util/text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(stand::strings::from_wide(argv[i]));
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  const int status = stand::app::launch(args, [](std::span<const std::string> given, std::filesystem::path& report) {
    return stand::app::main(given, nullptr, &report);
  });
  stand::app::end_process(status);
}
