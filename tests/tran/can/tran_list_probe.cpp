// Prints the `--list` text (or, with --json, its JSON) for this machine's CAN interfaces, for
// the kernel tests; zelk_tran's own --list will take its place.
#include <cstdio>
#include <cstring>

#include "tran/can/can_interfaces.h"
#include "tran/can/can_list_format.h"

int main(int argc, char** argv) {
  const bool json = argc == 2 && std::strcmp(argv[1], "--json") == 0;
  if (argc > 2 || (argc == 2 && !json)) {
    std::fprintf(stderr, "usage: tran_list_probe [--json]\n");
    return 2;
  }
  const auto interfaces = tran::ListCanInterfaces();
  if (!interfaces) {
    std::fprintf(stderr, "tran_list_probe: the kernel cannot be asked about its links\n");
    return 1;
  }
  const std::string text =
      json ? tran::FormatCanListJson(*interfaces, {}) : tran::FormatCanListText(*interfaces, {});
  std::fputs(text.c_str(), stdout);
  return 0;
}
