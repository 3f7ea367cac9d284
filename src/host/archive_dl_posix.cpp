// libarchive is loaded when the first archive is opened, not when the program
// starts, for the same reason as libcurl: only the self-upgrade reads
// archives, and every other command would pay for its shared libraries.
// These definitions stand in for the entry points used and forward to them.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace {

// One pointer for each libarchive function forwarded below. dlsym returns untyped addresses, so
// nothing checks these signatures against the library: each must match the declaration in
// archive.h exactly. ok becomes true only after every pointer has been found.
struct ArchiveApi {
  archive* (*read_new)();
  int (*read_free)(archive*);
  int (*support_filter_gzip)(archive*);
  int (*support_format_tar)(archive*);
  int (*support_format_zip_seekable)(archive*);
  int (*read_open_memory)(archive*, const void*, size_t);
  int (*read_next_header)(archive*, archive_entry**);
  la_ssize_t (*read_data)(archive*, void*, size_t);
  const char* (*error_string)(archive*);
  const char* (*entry_pathname)(archive_entry*);
  __LA_MODE_T (*entry_filetype)(archive_entry*);
  const char* (*entry_hardlink)(archive_entry*);
  bool ok = false;
};

// The first call does the loading and later calls read the finished table; call_once makes threads
// that arrive meanwhile wait. A failed load is not tried again, because the early return also
// counts as done. The handle is never closed, so the pointers stay valid until the process ends.
const ArchiveApi& Api() {
  static ArchiveApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not in the
    // middle of reading an archive. RTLD_LOCAL keeps the library's names out of the lookup of
    // libraries loaded later.
    void* h = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    auto sym = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    // The chain stops at the first missing name and leaves the later pointers null, which is why
    // the wrappers test ok and not their own pointer.
    api.ok = sym(api.read_new, "archive_read_new") && sym(api.read_free, "archive_read_free") &&
             sym(api.support_filter_gzip, "archive_read_support_filter_gzip") &&
             sym(api.support_format_tar, "archive_read_support_format_tar") &&
             sym(api.support_format_zip_seekable, "archive_read_support_format_zip_seekable") &&
             sym(api.read_open_memory, "archive_read_open_memory") &&
             sym(api.read_next_header, "archive_read_next_header") &&
             sym(api.read_data, "archive_read_data") &&
             sym(api.error_string, "archive_error_string") &&
             sym(api.entry_pathname, "archive_entry_pathname") &&
             sym(api.entry_filetype, "archive_entry_filetype") &&
             sym(api.entry_hardlink, "archive_entry_hardlink");
  });
  return api;
}

}  // namespace

extern "C" {

struct archive* archive_read_new(void) {
  return Api().ok ? Api().read_new() : nullptr;
}
int archive_read_free(struct archive* a) {
  return Api().ok && a != nullptr ? Api().read_free(a) : ARCHIVE_FATAL;
}
int archive_read_support_filter_gzip(struct archive* a) {
  return Api().ok ? Api().support_filter_gzip(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_tar(struct archive* a) {
  return Api().ok ? Api().support_format_tar(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_zip_seekable(struct archive* a) {
  return Api().ok ? Api().support_format_zip_seekable(a) : ARCHIVE_FATAL;
}
int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
  return Api().ok ? Api().read_open_memory(a, buf, size) : ARCHIVE_FATAL;
}
int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  return Api().ok ? Api().read_next_header(a, e) : ARCHIVE_FATAL;
}
// A good result is a byte count, 0 at the end of the entry. ARCHIVE_FATAL is negative, so the sign
// has to be checked before the result is used as a length.
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  return Api().ok ? Api().read_data(a, buf, size) : ARCHIVE_FATAL;
}
// The load is tested before the handle: when it failed, archive_read_new gave null, and a caller
// can still pass that null here to learn why.
const char* archive_error_string(struct archive* a) {
  if (!Api().ok) return "libarchive (libarchive.so.13) could not be loaded";
  return a == nullptr ? nullptr : Api().error_string(a);
}
const char* archive_entry_pathname(struct archive_entry* e) {
  return Api().ok ? Api().entry_pathname(e) : nullptr;
}
// 0 equals none of the AE_IF file types, so without the library an entry counts as neither a
// regular file nor a directory.
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  return Api().ok ? Api().entry_filetype(e) : 0;
}
const char* archive_entry_hardlink(struct archive_entry* e) {
  return Api().ok ? Api().entry_hardlink(e) : nullptr;
}

}  // extern "C"
