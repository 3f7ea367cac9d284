#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "app/root.h"
#include "base/build_info.h"
#include "base/std_streams.h"
#include "base/thread.h"
#include "state/output_file.h"

namespace {

// The standard descriptors are the program's before any library runs: the
// loader calls this before the static initialisers of the program and of the
// libraries it loads, one of which (the RPC runtime's) opens an eventfd that
// would otherwise take a closed standard input's number.
void occupyStandardStreams(int, char**, char**) { velmora::base::OccupyClosedStandardStreams(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kOccupyStandardStreams)(
    int, char**, char**) = occupyStandardStreams;

// Writes "Error: <text>\n" to standard error and ends the process with
// status 1. Nothing is allocated: memory may be what ran out.
[[noreturn]] void endWith(const char* text) {
  char line[320];
  size_t n = 0;
  for (const char* part : {"Error: ", text}) {
    for (; *part != '\0' && n + 1 < sizeof line; ++part) line[n++] = *part;
  }
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
  std::_Exit(1);
}

// The last resort for an exception that escaped a thread: memory or a thread
// that could not be had ends the process with its message and status 1, not
// an abort. Anything else still aborts, as it would have.
[[noreturn]] void endOnExhaustedResources() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      endWith(velmora::base::kOutOfMemoryText);
    } catch (const std::system_error& se) {
      char reason[256];
      const int code = se.code().value();
      const bool os = se.code().category() == std::generic_category() ||
                      se.code().category() == std::system_category();
      // GNU strerror_r returns the text, which may or may not be in reason.
      const char* text = os ? ::strerror_r(code, reason, sizeof reason) : se.what();
      char lower[256];
      size_t n = 0;
      for (; text[n] != '\0' && n + 1 < sizeof lower; ++n) lower[n] = text[n];
      lower[n] = '\0';
      if (lower[0] >= 'A' && lower[0] <= 'Z') lower[0] = char(lower[0] - 'A' + 'a');
      endWith(lower);
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  velmora::state::LearnUmaskAtStart();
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
