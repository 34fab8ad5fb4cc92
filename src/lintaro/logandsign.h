// Log of the absolute determinant together with its sign.
#ifndef LINTARO_LOGANDSIGN_H
#define LINTARO_LOGANDSIGN_H

namespace lintaro {

// sign is +1 or -1; 0 means the determinant could not be found, and log_value is then NaN.
template<typename elem_type>
class LTLogAndSign
{
public:
  LTLogAndSign(elem_type lv, int s) : log_value(lv), sign(s) {}
  elem_type log_value;
  int sign;
};

} // namespace lintaro

#endif
