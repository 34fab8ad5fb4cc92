// FieldUtils is declared with DravelUtils, whose header this forwards to.
#ifndef FieldUtils_h
#define FieldUtils_h
#include "DravelUtils.h"
#endif
