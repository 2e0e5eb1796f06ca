/* The public header compiles on its own as C99. */
#include "zr_demux_dv.h"

int dv_header_c99_check(void) { return DV_OK + (int)sizeof(dv_audioinfo); }
