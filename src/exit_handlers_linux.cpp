// The destructors of static objects are never run: the program ends with
// _Exit once its streams are flushed (see app::Execute). Registering them is
// still a call and 32 bytes of heap each, for close to a thousand objects of
// the RPC and schema libraries, all made before main. The link routes the
// registrations here (--wrap=__cxa_atexit), which drops those made before
// main; handlers registered once main runs are kept.

extern "C" int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace {
// Constant-initialised: false before the first static initialiser runs.
constinit bool gMainStarted = false;
}  // namespace

extern "C" int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  if (!gMainStarted) return 0;
  return __real___cxa_atexit(fn, arg, dso);
}

// Called first thing in main.
void KeepExitHandlersFromNowOn() { gMainStarted = true; }
