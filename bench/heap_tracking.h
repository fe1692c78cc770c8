#pragma once
// Peak heap use of a stretch of code, over all threads of the process.

namespace heap {

// Starts counting from zero the bytes allocated and freed from now on.
void startTracking();
// Stops counting and returns the highest count reached since startTracking().
long long stopTracking();

}  // namespace heap
