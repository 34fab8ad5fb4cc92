// The warp library: resampling through affines and displacement fields.
#ifndef plimo_plimo_h
#define plimo_plimo_h
#include "plimo/warpfns.h"
#endif
