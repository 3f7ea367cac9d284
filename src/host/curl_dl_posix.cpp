// libcurl is loaded when the first HTTP request is made, not when the program
// starts: it pulls in some thirty shared libraries whose symbol resolution
// would otherwise be paid by every command, local ones included. These
// definitions stand in for the library's entry points and forward to it.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <type_traits>

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The pointers the wrappers below forward to, with ok as the single flag for the whole set.
// easy_setopt and easy_getinfo stay variadic, because calling a variadic function through a
// pointer of another type is undefined.
struct CurlApi {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  char* (*version)();
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  bool ok = false;
};

// Whichever wrapper runs first pays for the load, even a cleanup call; call_once lets several
// threads make that first call together. The outcome is final for the process, so after a failure
// each wrapper keeps giving its fallback value.
const CurlApi& Api() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // With RTLD_NOW an incomplete set of dependencies shows up as a failed load, not as a crash at
    // the first use of a missing function.
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    auto sym = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    // All or nothing: a library that lacks only curl_multi_wakeup, say, is treated as absent for
    // the easy functions too, so no wrapper can meet a null pointer once ok is true.
    api.ok =
        sym(api.global_init, "curl_global_init") &&
        sym(api.global_cleanup, "curl_global_cleanup") && sym(api.easy_init, "curl_easy_init") &&
        sym(api.easy_cleanup, "curl_easy_cleanup") && sym(api.easy_reset, "curl_easy_reset") &&
        sym(api.easy_perform, "curl_easy_perform") && sym(api.easy_setopt, "curl_easy_setopt") &&
        sym(api.easy_getinfo, "curl_easy_getinfo") &&
        sym(api.easy_strerror, "curl_easy_strerror") &&
        sym(api.slist_append, "curl_slist_append") &&
        sym(api.slist_free_all, "curl_slist_free_all") && sym(api.version, "curl_version") &&
        sym(api.multi_init, "curl_multi_init") && sym(api.multi_cleanup, "curl_multi_cleanup") &&
        sym(api.multi_add_handle, "curl_multi_add_handle") &&
        sym(api.multi_remove_handle, "curl_multi_remove_handle") &&
        sym(api.multi_perform, "curl_multi_perform") && sym(api.multi_poll, "curl_multi_poll") &&
        sym(api.multi_wakeup, "curl_multi_wakeup") &&
        sym(api.multi_info_read, "curl_multi_info_read");
  });
  return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Api().ok ? Api().global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup(void) {
  if (Api().ok) Api().global_cleanup();
}
CURL* curl_easy_init(void) { return Api().ok ? Api().easy_init() : nullptr; }
void curl_easy_cleanup(CURL* curl) {
  if (Api().ok) Api().easy_cleanup(curl);
}
void curl_easy_reset(CURL* curl) {
  if (Api().ok) Api().easy_reset(curl);
}
CURLcode curl_easy_perform(CURL* curl) {
  return Api().ok ? Api().easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every option and every information item takes exactly one further argument:
// a long, a curl_off_t, an object pointer or a function pointer. On this
// platform each of them travels in one 64-bit integer register, so it is read
// as a pointer-sized integer and passed on unchanged.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // This comes before va_start, so the early return leaves no va_list open.
  if (!Api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  // A timeout given as the long 30 is read here as a pointer with the value 30, and libcurl reads
  // the same register back as the long 30.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Api().easy_setopt(curl, option, arg);
}
// The further argument is the address libcurl writes the answer to, so passing it on fills the
// caller's own variable. When the library could not be loaded that variable is left untouched, and
// the return code must be checked before it is read.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Api().easy_getinfo(curl, info, arg);
}

// Without the library the same text answers for every code, so the CURLE_FAILED_INIT that the
// wrappers return then is reported with its real cause.
const char* curl_easy_strerror(CURLcode code) {
  return Api().ok ? Api().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}
// As in libcurl itself, null means that nothing was appended and that the old list still belongs
// to the caller. Assigning the result straight to the only list pointer would lose that list.
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Api().ok ? Api().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (Api().ok) Api().slist_free_all(list);
}
char* curl_version(void) {
  // The function returns a pointer to non-const char, which a string literal cannot convert to,
  // hence the static array.
  static char unavailable[] = "libcurl unavailable";
  return Api().ok ? Api().version() : unavailable;
}

CURLM* curl_multi_init(void) { return Api().ok ? Api().multi_init() : nullptr; }
// The multi functions report in their own code type, so a failed load is CURLM_INTERNAL_ERROR here
// and not CURLE_FAILED_INIT.
CURLMcode curl_multi_cleanup(CURLM* m) {
  return Api().ok ? Api().multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* curl) {
  return Api().ok ? Api().multi_add_handle(m, curl) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* curl) {
  return Api().ok ? Api().multi_remove_handle(m, curl) : CURLM_INTERNAL_ERROR;
}
// running is written only by the library. A loop that waits for it to reach 0 must look at the
// returned code first, since a failed load leaves it as it was.
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return Api().ok ? Api().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int n, int timeout_ms,
                          int* numfds) {
  return Api().ok ? Api().multi_poll(m, extra, n, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}
// libcurl allows this call from another thread than the one in curl_multi_poll; the forwarding
// adds no shared state beyond the table, which no longer changes once loaded.
CURLMcode curl_multi_wakeup(CURLM* m) {
  return Api().ok ? Api().multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}
// Null is also the normal answer when no message is waiting, so a failed load looks like an empty
// queue; left is not written then.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return Api().ok ? Api().multi_info_read(m, left) : nullptr;
}

}  // extern "C"
