// The image layer: volumes, file reading and writing, convolution.
#ifndef pelvar_pelvar_h
#define pelvar_pelvar_h

#include "pelvar/volume.h"
#include "pelvar/imageio.h"
#include "pelvar/convolve.h"

#endif
