// The public header compiles on its own as C++.
#include "zr_demux_dv.h"

int dv_header_cxx_check() { return DV_OK + int(sizeof(dv_audioinfo)); }
