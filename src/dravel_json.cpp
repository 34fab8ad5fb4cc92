#define DRAVEL_WRAP_FILE "dravel.cpp"
#include "dravel_json.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <unistd.h>

#include "DravelException.h"

namespace DRAVEL {

void json_out_struct::Write(const std::string& fname) const try
{
  nlohmann::json out;
  out["Shell indicies"] = shell_indicies;
  out["Outlier report"] = outlier_report;
  out["Outlier maps"] = nlohmann::json::array();
  for (const auto& m : outlier_maps) out["Outlier maps"].push_back(m);
  out["Parameters"] = parameters;
  out["Movement over time"] = movement_over_time;
  out["Movement RMS"] = movement_rms;
  out["Restricted movement RMS"] = restricted_movement_rms;
  out["Long time-constant EC parameters"] = long_ec_parameters;

  std::string text;
  try {
    std::ostringstream os;
    os << std::setw(4) << out << std::endl;
    text = os.str();
  } catch (const std::exception& e) {
    throw DravelException(std::string("json_out_struct::Write: Exception thrown with message ") + e.what());
  }
  // A report that cannot be written is an error: the run asked for it.
  const std::string tmp = fname + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  bool ok = false;
  {
    std::ofstream os(tmp, std::ios::out | std::ios::trunc);
    if (os) {
      os << text;
      os.close();
      ok = !os.fail() && std::rename(tmp.c_str(), fname.c_str()) == 0;
    }
  }
  if (!ok) {
    std::remove(tmp.c_str());
    throw DravelException("json_out_struct::Write: Unable to write file " + fname);
  }
} DRAVEL_CATCH("void DRAVEL::json_out_struct::Write(const std::string &) const")

} // namespace DRAVEL
