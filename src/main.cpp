#include <malloc.h>

#include "app/root.h"
#include "base/build_info.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Downloads arrive in 1 MiB frames: keep such buffers on the heap rather
  // than mapping, faulting in and unmapping each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  velmora::app::Execute(velmora::build::kCommit, velmora::build::kVersion, argc, argv);
  return 0;
}
