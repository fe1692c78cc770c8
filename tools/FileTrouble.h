#pragma once
// What keeps a file of a collection from being read, in words, for the
// command's messages: "no such file", "is a directory", "permission denied",
// "cut short at N of M bytes", "not an HDF5 file".

#include <string>

// Empty when the file at `path` opens, maps and is as long as its superblock
// says.
std::string fileTrouble(const std::string& path);
