// The run report: the JSON fragments the writers of a run return, written as one file.
#ifndef dravel_json_h
#define dravel_json_h

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace DRAVEL {

// Every member starts as JSON null (the outlier maps as an empty list); the entry
// fills them as the writers run and writes the whole once.
struct json_out_struct
{
  json_out_struct() : outlier_maps() {}
  // Writes the eight keys (nlohmann keeps them sorted), indented by 4, and a line end,
  // through a temporary file beside fname that replaces fname only when complete.
  void Write(const std::string& fname) const;

  nlohmann::json shell_indicies;
  nlohmann::json outlier_report;
  std::vector<nlohmann::json> outlier_maps;
  nlohmann::json parameters;
  nlohmann::json movement_over_time;
  nlohmann::json movement_rms;
  nlohmann::json restricted_movement_rms;
  nlohmann::json long_ec_parameters;
};

} // namespace DRAVEL

#endif
