/*
 * Declares the plugin's C entry points: C linkage keeps their names unmangled and default
 * visibility exports them, so a host can look them up by name even if the rest of the library is
 * built with hidden symbols.
 */
#pragma once
// The four entry points the host (XDS) calls; every value is passed by pointer.

extern "C" {
__attribute__((visibility("default"))) void plugin_open(const char* fileName, int info[], int* errorFlag);
__attribute__((visibility("default"))) void plugin_get_header(int* width, int* height, int* bytesPerPixel,
                                                              float* xPixelSize, float* yPixelSize,
                                                              int* numberOfFrames, int info[], int* errorFlag);
__attribute__((visibility("default"))) void plugin_get_data(int* frameNumber, int* unusedX, int* unusedY,
                                                            int* dataArray, int info[], int* errorFlag);
__attribute__((visibility("default"))) void plugin_close();
}
