// Stands in for a tool behind the launcher: prints the argument vector it
// was given, one per line, then the variable TOOLHOP_PROBE, and exits with
// status 7 so that the launcher's callers can see the tool's own status.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  const char* probe = std::getenv("TOOLHOP_PROBE");
  std::printf("TOOLHOP_PROBE=%s\n", probe ? probe : "(unset)");
  return 7;
}
