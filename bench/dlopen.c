/* Loads one shared library the way the client loads its HTTP library, and
   exits: the start-up cost of that library and everything it brings in. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dlopen LIBRARY\n");
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  return 0;
}
