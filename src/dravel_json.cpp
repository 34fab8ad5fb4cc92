// Collects the report's JSON fragments under fixed keys, renders them to text in memory and only
// then hands the text to the atomic file writer, turning a failure of either step into a
// DravelException.
#define DRAVEL_WRAP_FILE "dravel.cpp"
#include "dravel_json.h"

#include "utils/atomic_file.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "DravelException.h"

namespace DRAVEL {

void json_out_struct::Write(const std::string& fname) const try
{
  nlohmann::json out;
  out["Shell indicies"] = shell_indicies;
  out["Outlier report"] = outlier_report;
  // The array keeps the order of outlier_maps, and an empty list is written as [].
  out["Outlier maps"] = nlohmann::json::array();
  for (const auto& m : outlier_maps) out["Outlier maps"].push_back(m);
  out["Parameters"] = parameters;
  out["Movement over time"] = movement_over_time;
  out["Movement RMS"] = movement_rms;
  out["Restricted movement RMS"] = restricted_movement_rms;
  out["Long time-constant EC parameters"] = long_ec_parameters;

  // Rendering ends before the file is touched, so a string that is not valid UTF-8 throws here and
  // leaves fname as it was.
  std::string text;
  try {
    std::ostringstream os;
    os << std::setw(4) << out << std::endl;
    text = os.str();
  } catch (const std::exception& e) {
    throw DravelException(std::string("json_out_struct::Write: Exception thrown with message ") + e.what());
  }
  // A report that cannot be written is an error: the run asked for it.
  try {
    Utilities::WriteTextFileAtomically(fname, [&](std::ostream& os) { os << text; });
  } catch (const std::exception&) {
    throw DravelException("json_out_struct::Write: Unable to write file " + fname);
  }
} DRAVEL_CATCH("void DRAVEL::json_out_struct::Write(const std::string &) const")

} // namespace DRAVEL
