#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("tavrin 0.1.7");
    return 0;
  }
  std::fputs("tavrin: the command line is not available yet; try --version\n", stderr);
  return 2;
}
