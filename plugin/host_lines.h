#pragma once
// The host's line for a header or a frame that cannot be read: one wording
// for each kind of HeaderError and FrameError (data/Collection.h), written
// by the plugin and shown by the command where it says why.

#include <string>

#include "data/Collection.h"

// The line for `error`, by its kind and facts; what() for any other
// CollectionError.
std::string hostLine(const CollectionError& error);
