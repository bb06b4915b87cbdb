// The program's entry point.
#include <cstdio>

int main() {
  std::fputs("norvel-desktop: the desktop shell is not built yet\n", stderr);
  return 1;
}
