// A file system in user space that serves the files of one folder read-only,
// except that reads of one of them that reach at or past a given byte fail
// with EIO, as a bad sector or a network file system's lost server makes
// them fail. The I/O fault tests mount it over a fixture's folder.
//
//   fault_fs SOURCE MOUNTPOINT NAME OFFSET [FUSE options, e.g. -f]

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* source;
static const char* faulty;  // "/NAME"
static off_t faultFrom;

static void sourcePath(const char* path, char* out) { snprintf(out, PATH_MAX, "%s%s", source, path); }

static int getAttributes(const char* path, struct stat* status, struct fuse_file_info* file) {
  (void)file;
  char full[PATH_MAX];
  sourcePath(path, full);
  return lstat(full, status) == 0 ? 0 : -errno;
}

static int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
                      enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  char full[PATH_MAX];
  sourcePath(path, full);
  DIR* folder = opendir(full);
  if (folder == NULL) return -errno;
  for (struct dirent* entry; (entry = readdir(folder)) != NULL;) fill(buffer, entry->d_name, NULL, 0, 0);
  closedir(folder);
  return 0;
}

static int openFile(const char* path, struct fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  char full[PATH_MAX];
  sourcePath(path, full);
  const int fd = open(full, O_RDONLY);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  return 0;
}

static int readFile(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  if (strcmp(path, faulty) == 0 && offset + (off_t)size > faultFrom) return -EIO;
  const ssize_t got = pread((int)file->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int releaseFile(const char* path, struct fuse_file_info* file) {
  (void)path;
  close((int)file->fh);
  return 0;
}

static const struct fuse_operations OPERATIONS = {
    .getattr = getAttributes,
    .open = openFile,
    .read = readFile,
    .release = releaseFile,
    .readdir = readFolder,
};

int main(int argc, char* argv[]) {
  if (argc < 5) {
    fprintf(stderr, "usage: fault_fs SOURCE MOUNTPOINT NAME OFFSET [FUSE options]\n");
    return 2;
  }
  source = argv[1];
  static char name[PATH_MAX];
  snprintf(name, sizeof name, "/%s", argv[3]);
  faulty = name;
  faultFrom = (off_t)strtoll(argv[4], NULL, 10);
  // fuse_main takes the program name, the mount point and the options.
  char** fuseArgs = calloc((size_t)argc, sizeof(char*));
  int n = 0;
  fuseArgs[n++] = argv[0];
  fuseArgs[n++] = argv[2];
  for (int i = 5; i < argc; ++i) fuseArgs[n++] = argv[i];
  return fuse_main(n, fuseArgs, &OPERATIONS, NULL);
}
