#pragma once
// The chunk geometry of a frame's plan: which stored chunks of a dataset hold
// the rectangles a source frame's placements take, and where each chunk's
// part of them goes in the frame.

#include <cstddef>
#include <string>
#include <vector>

#include "data/FramePlan.h"

// A source frame stored in more chunks than this is refused.
constexpr size_t MAX_CHUNKS_PER_FRAME = size_t{1} << 16;

// Finds the chunks of `source`'s dataset, of `extents` (frames, rows,
// columns; of a dataset of frames of channels, those of `source`'s channel), that hold the rectangles of source frame `sourceFrame` its
// placements take, and plans them into `source`; `name` names the dataset in
// errors. Of a frame written in part, the chunks never written take the
// dataset's fill value. Throws NotFound for a frame of which no chunk was
// written (or one not complete while a single-writer/multiple-reader writer
// has the file open), UnfitFrame for one of too many chunks, Damaged for
// chunks of another number of dimensions than the dataset.
void placeChunks(SourcePlan& source, const std::string& name, const std::vector<size_t>& extents,
                 size_t sourceFrame);
