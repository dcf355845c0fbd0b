// Process entry. The full start-up (flags, lock, modules, window) grows here.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("%s\n", VIZA_VERSION);
    return 0;
  }
  std::printf("brisko-viza %s\n", VIZA_VERSION);
  return 0;
}
