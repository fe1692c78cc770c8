/* A host written in C, for old toolchains and C libraries: says which glibc
 * it runs on, loads the plugin with RTLD_NOW | RTLD_GLOBAL and reads every
 * frame of collections the fixture writer made (manifest.txt, frames.bin,
 * mask.bin), checking each pixel against what was written. A frame of a data
 * file the writer deleted (missing_data_file) must fail with -2 and leaves
 * the host's array alone; what the plugin writes to standard error for it is
 * copied to standard output, so that two runs can be compared line by line.
 * Exits 0 when every frame came out as it must.
 *
 *   c_host PLUGIN.so COLLECTION_FOLDER...
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void (*OpenFunction)(const char*, int*, int*);
typedef void (*HeaderFunction)(int*, int*, int*, float*, float*, int*, int*, int*);
typedef void (*DataFunction)(int*, int*, int*, int*, int*, int*);
typedef void (*CloseFunction)(void);

#define UNTOUCHED (-77777)

static char* readFile(const char* dir, const char* name, size_t* size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  long length = ftell(file);
  fseek(file, 0, SEEK_SET);
  char* bytes = malloc((size_t)length + 1);
  *size = fread(bytes, 1, (size_t)length, file);
  bytes[*size] = 0;
  fclose(file);
  return bytes;
}

/* The value of a manifest key ("key value" lines), or NULL. */
static const char* manifestValue(const char* manifest, const char* key, char* value, size_t size) {
  size_t keyLength = strlen(key);
  for (const char* line = manifest; *line != 0; line = strchr(line, '\n') + 1) {
    const char* end = strchr(line, '\n');
    if (end == NULL) return NULL;
    if ((size_t)(end - line) > keyLength && strncmp(line, key, keyLength) == 0 && line[keyLength] == ' ') {
      size_t length = (size_t)(end - line) - keyLength - 1;
      if (length >= size) length = size - 1;
      memcpy(value, line + keyLength + 1, length);
      value[length] = 0;
      return value;
    }
  }
  return NULL;
}

static long manifestNumber(const char* manifest, const char* key) {
  char value[256];
  return manifestValue(manifest, key, value, sizeof value) != NULL ? strtol(value, NULL, 10) : -1;
}

static uint64_t storedBits(const char* bytes, size_t size) {
  uint64_t bits = 0;
  memcpy(&bits, bytes, size); /* little-endian machine, like the files */
  return bits;
}

/* The pixel as the host must receive it: the mask's -1 (bit 0) or -2 (the
 * other rejecting bits: 1 to 4 of a detector-layout master, 1 to 15 of an NXmx
 * one), else the stored value, except -1 for the marks of a pixel without a
 * valid count (all bits of 8 or 16, the highest of 32). */
static int hostPixel(uint64_t mask, uint64_t rejecting, uint64_t stored, size_t size) {
  if (mask & 1) return -1;
  if (mask & rejecting) return -2;
  if (size == 4) return (stored & 0x80000000u) ? -1 : (int)stored;
  return stored == (1ull << (8 * size)) - 1 ? -1 : (int)stored;
}

/* Standard error goes to a file from beginCapture() to endCapture(), which
 * copies what was written there to standard output, each line indented. */
static FILE* captured;
static int savedError;

static void beginCapture(void) {
  captured = tmpfile();
  savedError = dup(2);
  fflush(stderr);
  dup2(fileno(captured), 2);
}

static void endCapture(void) {
  fflush(stderr);
  dup2(savedError, 2);
  close(savedError);
  rewind(captured);
  char line[4096];
  while (fgets(line, sizeof line, captured) != NULL) printf("  %s", line);
  fclose(captured);
}

static int readFrame(DataFunction getData, int frameNumber, int* frame, int* info) {
  int error = 1;
  beginCapture();
  getData(&frameNumber, NULL, NULL, frame, info, &error);
  endCapture();
  return error;
}

/* Reads one collection; returns the number of frames that did not come out as
 * they must. */
static int readCollection(OpenFunction openPlugin, HeaderFunction getHeader, DataFunction getData,
                          CloseFunction closePlugin,
                          const char* dir) {
  size_t size = 0;
  char* manifest = readFile(dir, "manifest.txt", &size);
  if (manifest == NULL) {
    printf("%s: no manifest.txt\n", dir);
    return 1;
  }
  char name[256], master[4096];
  manifestValue(manifest, "master", name, sizeof name);
  snprintf(master, sizeof master, "%s/%s", dir, name);
  int info[1024] = {0};
  int error = 1;
  int width = 0, height = 0, bytesPerPixel = 0, frames = 0;
  float xPixelSize = 0, yPixelSize = 0;
  fflush(stdout);
  beginCapture();
  openPlugin(master, info, &error);
  if (error == 0) getHeader(&width, &height, &bytesPerPixel, &xPixelSize, &yPixelSize, &frames, info, &error);
  endCapture();
  printf("%s: %d x %d pixels, %d bytes per pixel, pixel size %g x %g, %d frames\n", name, width, height,
         bytesPerPixel, (double)xPixelSize, (double)yPixelSize, frames);
  if (error != 0 || frames != manifestNumber(manifest, "nframes")) {
    printf("opening failed with %d\n", error);
    closePlugin();
    free(manifest);
    return 1;
  }

  char rules[64] = "";
  manifestValue(manifest, "mask_rules", rules, sizeof rules);
  const uint64_t rejecting = strcmp(rules, "nxmx") == 0 ? 0xFFFE : 0x1E;
  size_t maskSize = (size_t)manifestNumber(manifest, "mask_bytes");
  size_t pixelSize = (size_t)manifestNumber(manifest, "bytes_per_pixel");
  long perFile = manifestNumber(manifest, "frames_per_file");
  long missingFile = manifestNumber(manifest, "missing_data_file");
  size_t maskBytes = 0, frameBytes = 0;
  char* mask = readFile(dir, "mask.bin", &maskBytes);
  char* stored = readFile(dir, "frames.bin", &frameBytes);
  size_t pixels = (size_t)width * (size_t)height;
  int* frame = malloc(pixels * sizeof *frame);
  int wrong = 0;
  for (int n = 1; n <= frames; ++n) {
    for (size_t i = 0; i < pixels; ++i) frame[i] = UNTOUCHED;
    error = readFrame(getData, n, frame, info);
    int missing = missingFile > 0 && (n - 1) / perFile + 1 == missingFile;
    size_t differ = 0;
    for (size_t i = 0; i < pixels; ++i) {
      int want = missing ? UNTOUCHED
                         : hostPixel(storedBits(mask + i * maskSize, maskSize), rejecting,
                                     storedBits(stored + ((size_t)(n - 1) * pixels + i) * pixelSize, pixelSize),
                                     pixelSize);
      differ += frame[i] != want;
    }
    if (missing ? error != -2 : error != 0) {
      printf("frame %d: error %d, %s\n", n, error, missing ? "-2 expected" : "0 expected");
      ++wrong;
    } else if (differ != 0) {
      printf("frame %d: %zu pixels differ\n", n, differ);
      ++wrong;
    } else {
      printf("frame %d: %s\n", n, missing ? "not available, the array left alone" : "exact");
    }
  }
  closePlugin();
  free(frame);
  free(stored);
  free(mask);
  free(manifest);
  return wrong;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: c_host PLUGIN.so COLLECTION_FOLDER...\n");
    return 2;
  }
  printf("glibc %s\n", gnu_get_libc_version());
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (plugin == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  OpenFunction openPlugin = (OpenFunction)dlsym(plugin, "plugin_open");
  HeaderFunction getHeader = (HeaderFunction)dlsym(plugin, "plugin_get_header");
  DataFunction getData = (DataFunction)dlsym(plugin, "plugin_get_data");
  CloseFunction closePlugin = (CloseFunction)dlsym(plugin, "plugin_close");
  if (openPlugin == NULL || getHeader == NULL || getData == NULL || closePlugin == NULL) {
    printf("the plugin does not export the four entry points\n");
    return 1;
  }
  int wrong = 0;
  for (int i = 2; i < argc; ++i) wrong += readCollection(openPlugin, getHeader, getData, closePlugin, argv[i]);
  dlclose(plugin);
  printf("%s\n", wrong == 0 ? "all frames as written" : "FRAMES WRONG");
  return wrong == 0 ? 0 : 1;
}
