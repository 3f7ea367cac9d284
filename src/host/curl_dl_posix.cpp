// libcurl is loaded when the first HTTP request is made, not when the program
// starts: it pulls in some thirty shared libraries whose symbol resolution
// would otherwise be paid by every command, local ones included. These
// definitions stand in for the library's entry points and forward to it.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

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
  bool ok = false;
};

const CurlApi& Api() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    auto sym = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    api.ok = sym(api.global_init, "curl_global_init") &&
             sym(api.global_cleanup, "curl_global_cleanup") &&
             sym(api.easy_init, "curl_easy_init") && sym(api.easy_cleanup, "curl_easy_cleanup") &&
             sym(api.easy_reset, "curl_easy_reset") && sym(api.easy_perform, "curl_easy_perform") &&
             sym(api.easy_setopt, "curl_easy_setopt") &&
             sym(api.easy_getinfo, "curl_easy_getinfo") &&
             sym(api.easy_strerror, "curl_easy_strerror") &&
             sym(api.slist_append, "curl_slist_append") &&
             sym(api.slist_free_all, "curl_slist_free_all") && sym(api.version, "curl_version");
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
  if (!Api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Api().easy_setopt(curl, option, arg);
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Api().easy_getinfo(curl, info, arg);
}

const char* curl_easy_strerror(CURLcode code) {
  return Api().ok ? Api().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Api().ok ? Api().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (Api().ok) Api().slist_free_all(list);
}
char* curl_version(void) {
  static char unavailable[] = "libcurl unavailable";
  return Api().ok ? Api().version() : unavailable;
}

}  // extern "C"
