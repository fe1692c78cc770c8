// What keeps the plugin (and the release's command) loadable on every Linux
// from glibc 2.17 on, although it is built against a newer C library.
//
// The linker binds each C library function to the newest version the build
// machine's library defines. For the few functions that glibc moved or gave a
// new version after 2.17 (the threads and dl functions merged into libc.so.6
// in 2.34, the mathematics functions without error handling of 2.29, hypot of 2.35), every
// reference in the link, also those of the statically linked C++ runtime, is
// sent here by the linker's --wrap (tarvic_glibc_baseline() in
// CMakeLists.txt), and from here to the function's first version, which every
// glibc since has kept. A symbol
// version names the library it came from, and glibc 2.17's loader looks for it
// there only: before glibc 2.34 the threads functions live in libpthread.so.0
// and dlopen in libdl.so.2, so the link takes those versions from stand-ins of
// the two libraries (the real ones are empty on newer systems, where the
// loader finds the same versions in libc.so.6).
//
// A few have no first version to go to, and are written here in terms of
// what glibc 2.17 has: stat, lstat and fstat (and fstat64, which the C++ runtime's
// file streams call), a program's start, a timed wait on the steady clock,
// and the random bytes the C++ runtime's std::random_device may ask for
// (getentropy, glibc 2.25; arc4random, 2.36); these are wrapped by name in
// CMakeLists.txt. Two symbols
// the C++ runtime needs are defined here:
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
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// first_NAME is NAME at the architecture's first symbol version
// (TARVIC_GLIBC_FIRST, from CMake); __wrap_NAME, which the linker puts in
// place of every reference to NAME, calls it. LIBRARY is where glibc 2.17 keeps
// NAME: CMake makes the link-time stand-ins of libpthread.so.0 and libdl.so.2
// from these lines. The dl functions are wrapped only for a program
// (TARVIC_GLIBC_PROGRAM), so that the plugin does not need libdl.so.2.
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
#ifdef TARVIC_GLIBC_PROGRAM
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
TARVIC_FIRST_VERSION(pthread, int, pthread_sigmask, (int how, const sigset_t* set, sigset_t* old), (how, set, old))
TARVIC_FIRST_VERSION(dl, void*, dlopen, (const char* file, int mode), (file, mode))
TARVIC_FIRST_VERSION(dl, void*, dlsym, (void* handle, const char* name), (handle, name))
TARVIC_FIRST_VERSION(dl, int, dlclose, (void* handle), (handle))
TARVIC_FIRST_VERSION(dl, char*, dlerror, (), ())
TARVIC_FIRST_VERSION(m, double, log2, (double x), (x))
TARVIC_FIRST_VERSION(m, double, pow, (double x, double y), (x, y))
TARVIC_FIRST_VERSION(m, double, exp, (double x), (x))
TARVIC_FIRST_VERSION(m, double, log, (double x), (x))
TARVIC_FIRST_VERSION(m, double, hypot, (double x, double y), (x, y))

extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

#ifdef TARVIC_GLIBC_PROGRAM
// A program's start. Since glibc 2.34 the C library runs a program's
// constructors itself, and crt1.o hands __libc_start_main no function for
// them; the first version, the only one glibc 2.17 has, runs only the one it
// is handed. (The loader runs the program's destructors in either.)
using ProgramEntry = int (*)(int, char**, char**);
extern "C" {
extern void (*__init_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
void _init();
int first___libc_start_main(ProgramEntry main, int argc, char** argv, ProgramEntry init, void (*fini)(),
                            void (*loaderFini)(), void* stackEnd);
}
__asm__(".symver first___libc_start_main, __libc_start_main@" TARVIC_GLIBC_FIRST);

namespace {

int runConstructors(int argc, char** argv, char** environment) {
  _init();
  for (auto constructor = __init_array_start; constructor != __init_array_end; ++constructor) {
    (*constructor)(argc, argv, environment);
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __wrap___libc_start_main(ProgramEntry main, int argc,
                                                                              char** argv, ProgramEntry,
                                                                              void (*)(), void (*loaderFini)(),
                                                                              void* stackEnd) {
  return first___libc_start_main(main, argc, argv, runConstructors, nullptr, loaderFini, stackEnd);
}

#endif

// A wait on a condition until a time of any clock (glibc 2.30), which the
// C++ runtime's timed waits on the steady clock use: a wait until the same
// moment on the real-time clock, which every glibc has.
extern "C" __attribute__((visibility("hidden"))) int __wrap_pthread_cond_clockwait(pthread_cond_t* condition,
                                                                                   pthread_mutex_t* mutex,
                                                                                   clockid_t clock,
                                                                                   const timespec* until) {
  timespec deadline = *until;
  if (clock != CLOCK_REALTIME) {
    timespec now{}, realNow{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &realNow);
    constexpr int64_t SECOND = 1000000000;
    int64_t left = (until->tv_sec - now.tv_sec) * SECOND + (until->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    const int64_t at = realNow.tv_sec * SECOND + realNow.tv_nsec + left;
    deadline.tv_sec = static_cast<time_t>(at / SECOND);
    deadline.tv_nsec = static_cast<long>(at % SECOND);
  }
  return pthread_cond_timedwait(condition, mutex, &deadline);
}

// stat and fstat gained new versions in glibc 2.33, and what they called
// before (__xstat, with a layout number that differs between architectures)
// is gone from glibc's headers: both are made the kernel's newfstatat, which
// on x86-64 and aarch64 fills in the C library's own struct stat.
extern "C" __attribute__((visibility("hidden"))) int __wrap_stat(const char* path, struct stat* status) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0));
}

extern "C" __attribute__((visibility("hidden"))) int __wrap_fstat(int fd, struct stat* status) {
  return static_cast<int>(syscall(SYS_newfstatat, fd, "", status, AT_EMPTY_PATH));
}

// lstat, as stat, without following a symbolic link at the end of the path.
extern "C" __attribute__((visibility("hidden"))) int __wrap_lstat(const char* path, struct stat* status) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}

// On x86-64 and aarch64 struct stat64 is struct stat.
extern "C" __attribute__((visibility("hidden"))) int __wrap_fstat64(int fd, struct stat* status) {
  return __wrap_fstat(fd, status);
}

// Random bytes from the kernel's getrandom (Linux 3.17), or from /dev/urandom
// on older kernels; at most 256 at once, as glibc's getentropy.
extern "C" __attribute__((visibility("hidden"))) int __wrap_getentropy(void* buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  unsigned char* const bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < length) {
    const long n = syscall(SYS_getrandom, bytes + got, length - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno == ENOSYS) {
      const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      while (fd >= 0 && got < length) {
        const ssize_t r = read(fd, bytes + got, length - got);
        if (r <= 0 && errno != EINTR) break;
        if (r > 0) got += static_cast<size_t>(r);
      }
      if (fd >= 0) close(fd);
      if (got < length) return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

extern "C" __attribute__((visibility("hidden"))) uint32_t __wrap_arc4random() {
  uint32_t value = 0;
  if (__wrap_getentropy(&value, sizeof value) != 0) abort();  // as arc4random, which cannot fail
  return value;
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
