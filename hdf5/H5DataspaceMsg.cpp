/*
 * Chooses by message version where the dimension sizes start, so that dim and maxDim can compute
 * their offsets without testing the version again.
 */
#include "hdf5/H5DataspaceMsg.h"

#include <stdexcept>
#include <string>
#include "util/Errors.h"

H5DataspaceMsg::H5DataspaceMsg(const H5Object& obj) : H5Object(obj), sizesOffset_(0) {
  switch (version()) {
    case 1:
      sizesOffset_ = 8;
      break;
    case 2:
      sizesOffset_ = 4;
      break;
    default:
      throw Unsupported("Dataspace Message version " + std::to_string(version()) + " not supported.");
  }
}
