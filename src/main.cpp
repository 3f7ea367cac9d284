#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "app/root.h"
#include "base/build_info.h"
#include "base/thread.h"

namespace {

// The last resort for an exception that escaped a thread: memory or a thread
// that could not be had ends the process with its message and status 1, not
// an abort. Anything else still aborts, as it would have.
[[noreturn]] void endOnExhaustedResources() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    } catch (...) {
      std::abort();
    }
    std::string line = "Error: " + velmora::base::ExceptionError(e).message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(endOnExhaustedResources);
#ifdef __GLIBC__
  // Downloads arrive in 1 MiB frames: keep such buffers on the heap rather
  // than mapping, faulting in and unmapping each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Each malloc arena of a thread reserves 64 MiB of address space, and by
  // default there are up to eight per core: a few suffice for threads that
  // mostly wait on the network, and keep the program within a small address
  // space limit.
  mallopt(M_ARENA_MAX, 4);
#endif
  velmora::app::Execute(velmora::build::kCommit, velmora::build::kVersion, argc, argv);
  return 0;
}
