// dravel_gpu's shell-alignment cost: refused until the GPU cost exists.
#include "PostDravelCF.h"

#include "DravelException.h"

namespace DRAVEL {

struct PostDravelCFImpl::Images {};

PostDravelCFImpl::PostDravelCFImpl(const PELVAR::volume<float>&, const PELVAR::volume<float>&,
                                   const PELVAR::volume<float>&)
  : _nthr(1)
{
  throw DravelException("PostDravelCFImpl::PostDravelCFImpl: not implemented yet in dravel_gpu");
}

PostDravelCFImpl::~PostDravelCFImpl() {}

double PostDravelCFImpl::cf(const NEWMAT::ColumnVector&, const MutualInfoHelper&, const MutualInfoHelper&, int) const
{
  throw DravelException("PostDravelCFImpl::cf: not implemented yet in dravel_gpu");
}

PELVAR::volume<float> PostDravelCFImpl::GetTransformedIma(const NEWMAT::ColumnVector&, int) const
{
  throw DravelException("PostDravelCFImpl::GetTransformedIma: not implemented yet in dravel_gpu");
}

} // namespace DRAVEL
