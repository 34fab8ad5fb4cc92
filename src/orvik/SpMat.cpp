// Out-of-line state of the sparse matrix layer.
#include "orvik/SpMat.h"

namespace ORVIK {

std::mutex nz_mutex;


} // namespace ORVIK
