/* Calls the library once, to see that it links into a consumer's program. */
#include <stdio.h>

#include "zr_demux_dv.h"

int main(void) {
    static const uint8_t frame[8];
    dv_audioinfo info = {0};
    info.size = sizeof info;
    const int32_t rc = dv_getaudioinfo(frame, sizeof frame, &info);
    printf("dv_getaudioinfo on 8 bytes: %d\n", (int)rc);
    return rc == DV_ERR_SIZE ? 0 : 1;
}
