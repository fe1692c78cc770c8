#pragma once
// What can go wrong while a file is read, by kind. The layer that finds the
// fault throws the kind it knows; what() is the reason in that layer's words
// (no prefix, numbers in decimal), and callers choose by type, never by text.
//
//   ReadError            the base of them all
//   +- NotFound          absent for certain: no such link or group member, a
//   |                    chunk the index does not store, a file that does not
//   |                    exist or cannot be opened (FileNotOpened, data/H5File.h)
//   +- OutsideFile       a structure that reaches past the end of the file:
//   |                    a file cut short, or an address that is wrong
//   +- Damaged           a structure that contradicts itself or the format
//   |  +- H5ChecksumMismatch  (hdf5/H5Checksum.h) its stored checksum is wrong
//   +- Unsupported       well formed, but beyond what this reader reads
//   +- ReadFailed        the system could not read bytes the file held when
//                        it was opened: an I/O error, or a file cut short since

#include <stdexcept>

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Set by Dataset when the error ended the resolution of a dataset's path,
  // on the way into the dataset's file: the one who asked for the dataset is
  // told so with a line of its own.
  bool inPathResolution = false;
};

class NotFound : public ReadError {
 public:
  using ReadError::ReadError;
};

class OutsideFile : public ReadError {
 public:
  using ReadError::ReadError;
};

class Damaged : public ReadError {
 public:
  using ReadError::ReadError;
};

class Unsupported : public ReadError {
 public:
  using ReadError::ReadError;
};

class ReadFailed : public ReadError {
 public:
  using ReadError::ReadError;
};
