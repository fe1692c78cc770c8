#pragma once
// An object's attributes, wherever its header keeps them: attribute messages
// in the header itself (compact storage), or a fractal heap and name index
// that an attribute-info message names (dense storage, which the library
// chooses for more than 8 attributes in files of format 1.8 and later).

#include <optional>
#include <string>

#include "hdf5/H5AttributeMsg.h"
#include "hdf5/H5ObjectHeader.h"

// The attribute called `name` of the object whose header is `header`;
// nothing when it has none. Throws as the messages' and structures' views do
// for a damaged attribute storage.
std::optional<H5AttributeMsg> findAttribute(const H5ObjectHeader& header, const std::string& name);
