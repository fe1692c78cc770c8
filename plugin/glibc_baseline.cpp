// What keeps the plugin (and the release's command) loadable on every Linux
// from glibc 2.17 on, although it is built against a newer C library.
//
// The linker binds each C library function to the newest version the build
// machine's library defines. For the few functions that glibc moved or gave a
// new version after 2.17 (the threads functions merged into libc.so.6 in 2.34,
// the error-handling-free log2 and pow of 2.29), every reference in the link,
// also those of the statically linked C++ runtime, is sent here by the
// linker's --wrap (tarvic_glibc_baseline() in CMakeLists.txt), and from here to
// the function's first version, which every glibc since has kept. A symbol
// version names the library it came from, and glibc 2.17's loader looks for it
// there only: before glibc 2.34 the threads functions live in libpthread.so.0
// and dlopen in libdl.so.2, so the link takes those versions from stand-ins of
// the two libraries (the real ones are empty on newer systems, where the
// loader finds the same versions in libc.so.6).
//
// Two symbols the runtime needs are defined here instead:
//   - __libc_single_threaded (glibc 2.32), the flag that lets libstdc++ skip
//     atomic operations in a single-threaded process. Ours stays 0, so
//     reference counts are always updated atomically, which is always right.
//   - _dl_find_object (glibc 2.35), with which the unwinder of GCC 12 and
//     later finds the unwind tables of the code a thrown exception passes
//     through. Built against such a glibc it has no other way, so without one
//     every throw would end the process; this one finds them from the loaded
//     objects' program headers, as the unwinder itself did before.
//
// The sanitizers' runtimes and the fuzz builds need a current glibc anyway, so
// they leave this file out.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>

// first_NAME is NAME at the architecture's first symbol version
// (TARVIC_GLIBC_FIRST, from CMake); __wrap_NAME, which the linker puts in
// place of every reference to NAME, calls it. LIBRARY is where glibc 2.17 keeps
// NAME: CMake makes the link-time stand-ins of libpthread.so.0 and libdl.so.2
// from these lines. The dl functions are wrapped only for a program that
// loads libraries (TARVIC_GLIBC_DL), so that no other needs libdl.so.2.
#define TARVIC_FIRST_VERSION(library, result, name, parameters, arguments) \
  TARVIC_FIRST_VERSION_IN_##library(result, name, parameters, arguments)
#define TARVIC_WRAP(result, name, parameters, arguments)                                \
  extern "C" result first_##name parameters;                                          \
  __asm__(".symver first_" #name ", " #name "@" TARVIC_GLIBC_FIRST);                   \
  extern "C" __attribute__((visibility("hidden"))) result __wrap_##name parameters { \
    return first_##name arguments;                                                     \
  }
#define TARVIC_FIRST_VERSION_IN_pthread TARVIC_WRAP
#define TARVIC_FIRST_VERSION_IN_m TARVIC_WRAP
#ifdef TARVIC_GLIBC_DL
#define TARVIC_FIRST_VERSION_IN_dl TARVIC_WRAP
#else
#define TARVIC_FIRST_VERSION_IN_dl(result, name, parameters, arguments)
#endif

TARVIC_FIRST_VERSION(pthread, int, pthread_once, (pthread_once_t * once, void (*init)()), (once, init))
TARVIC_FIRST_VERSION(pthread, int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
TARVIC_FIRST_VERSION(pthread, int, pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
TARVIC_FIRST_VERSION(pthread, int, pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
TARVIC_FIRST_VERSION(pthread, int, pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
TARVIC_FIRST_VERSION(pthread, int, pthread_rwlock_unlock, (pthread_rwlock_t * lock), (lock))
TARVIC_FIRST_VERSION(pthread, int, pthread_create,
                     (pthread_t * thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument),
                     (thread, attributes, run, argument))
TARVIC_FIRST_VERSION(pthread, int, pthread_join, (pthread_t thread, void** result), (thread, result))
TARVIC_FIRST_VERSION(pthread, int, pthread_detach, (pthread_t thread), (thread))
TARVIC_FIRST_VERSION(dl, void*, dlopen, (const char* file, int mode), (file, mode))
TARVIC_FIRST_VERSION(dl, void*, dlsym, (void* handle, const char* name), (handle, name))
TARVIC_FIRST_VERSION(dl, int, dlclose, (void* handle), (handle))
TARVIC_FIRST_VERSION(dl, char*, dlerror, (), ())
TARVIC_FIRST_VERSION(m, double, log2, (double x), (x))
TARVIC_FIRST_VERSION(m, double, pow, (double x, double y), (x, y))

extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
namespace {

struct Search {
  uintptr_t address;
  dl_find_object* found;
  bool inside;
};

// Fills in the object whose loaded segments hold the address: the span of
// its segments, and its unwind tables' index (PT_GNU_EH_FRAME).
int searchObject(dl_phdr_info* object, size_t, void* data) {
  Search& search = *static_cast<Search*>(data);
  uintptr_t start = UINTPTR_MAX, end = 0;
  const void* unwindTables = nullptr;
  for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    const uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      if (search.address >= begin && search.address - begin < segment.p_memsz) search.inside = true;
      if (begin < start) start = begin;
      if (begin + segment.p_memsz > end) end = begin + segment.p_memsz;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      unwindTables = reinterpret_cast<const void*>(begin);
    }
  }
  if (!search.inside) return 0;
  *search.found = dl_find_object{};
  search.found->dlfo_map_start = reinterpret_cast<void*>(start);
  search.found->dlfo_map_end = reinterpret_cast<void*>(end);
  search.found->dlfo_eh_frame = const_cast<void*>(unwindTables);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(void* address, dl_find_object* found) {
  Search search{reinterpret_cast<uintptr_t>(address), found, false};
  return dl_iterate_phdr(searchObject, &search) != 0 ? 0 : -1;
}
#endif
