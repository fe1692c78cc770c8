#include "hdf5/H5LinkMsg.h"

#include <cstring>
#include <stdexcept>
#include "util/Errors.h"

H5LinkMsg::H5LinkMsg(const H5Object& obj, uint64_t size) : H5Object(obj) { _init(size); }

void H5LinkMsg::_init(uint64_t size) {
  // Every field is checked against the message before it is read; the view
  // checks it against the file.
  auto field = [size](uint64_t offset, uint64_t length) {
    if (offset > size || length > size - offset) throw Damaged("link message field outside of message");
    return offset;
  };
  const uint8_t flags = u8(field(1, 1));
  const bool hasType = (flags & 0x08) != 0;
  if (hasType) {
    const int stored = u8(field(2, 1));
    type_ = stored == 0 ? HARD : stored == 1 ? SOFT : stored == 64 ? EXTERNAL : -stored;
  }
  const uint64_t lengthAt = 2 + (hasType ? 1 : 0) + ((flags & 0x04) ? 8 : 0) + ((flags & 0x10) ? 1 : 0);
  const uint64_t lengthWidth = uint64_t{1} << (flags & 0x03);
  const uint64_t nameLength = readIntegerAt(field(lengthAt, lengthWidth), lengthWidth);
  const uint64_t nameAt = lengthAt + lengthWidth;
  name_ = readBytes(field(nameAt, nameLength), nameLength);
  const uint64_t info = nameAt + nameLength;

  if (type_ == HARD) {
    target_ = at(u64(field(info, 8)));
  } else if (type_ == SOFT || type_ == EXTERNAL) {
    const uint64_t length = u16(field(info, 2));
    const char* data = pointer(field(info + 2, length), length);
    if (type_ == SOFT) {
      targetPath_.assign(data, length);
    } else if (length >= 3) {
      // Version and flags, the file name and its NUL, the path and its NUL.
      // Shorter data holds no file name: both targets stay empty.
      const void* nul = std::memchr(data + 1, '\0', length - 2);
      if (nul != nullptr) {
        const char* fileEnd = static_cast<const char*>(nul);
        targetFile_.assign(data + 1, fileEnd);
        targetPath_.assign(fileEnd + 1, data + length - 1);
      }
    }
  }
}
