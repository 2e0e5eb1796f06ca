#include "dif/context.h"

#include <cstring>

void dv_clearcontext(dv_parsecontext *ctx) { std::memset(ctx, 0, sizeof *ctx); }
