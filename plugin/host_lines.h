#pragma once
// The host's line for a header or a frame that cannot be read, and for a
// warning of the header: one wording for each kind of HeaderError,
// FrameError and HeaderNote (data/Collection.h), written by the plugin and
// shown by the command where it says why.

#include <string>

#include "data/Collection.h"

// The line for `error`, by its kind and facts; what() for any other
// CollectionError.
std::string hostLine(const CollectionError& error);

// The warning line of `note`, by its kind and path; empty for DONE_WITHOUT,
// whose lines are its failure's.
std::string hostLine(const HeaderNote& note);
