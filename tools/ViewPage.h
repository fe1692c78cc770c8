#pragma once
// The page tarvic view serves: the files of tools/page/, built into the
// command (ViewPage.cpp is written from them at build time).

#include <cstddef>

struct PageFile {
  const char* path;  // as requested: "/index.html", "/view.js", ...
  const char* contentType;
  const char* data;
  size_t size;
};

extern const PageFile PAGE_FILES[];
extern const size_t PAGE_FILE_COUNT;
