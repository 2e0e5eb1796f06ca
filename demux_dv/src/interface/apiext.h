// API extension query: version and platform strings and one fixed integer.
#ifndef DV_INTERFACE_APIEXT_H
#define DV_INTERFACE_APIEXT_H

#include <cstdint>

int32_t dv_apiextquery(int32_t query, void *out);

// Copies the platform string with its terminating zero into dest; returns 1
// and copies nothing when capacity is below its 15 bytes.
int32_t dv_platformstring(char *dest, uint32_t capacity);

#endif
