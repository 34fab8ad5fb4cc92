// The run report: eight sorted keys, indent 4, final line end, written whole or not at all.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dravel_json.h"
#include "test_util.h"

using DRAVEL::json_out_struct;

namespace {

// Each test writes a json_out_struct into its own scratch directory and then examines what is on
// disk, as raw text where the layout matters and as parsed JSON where the values do. This list is
// in sorted order, so it serves both to look up the keys and to check their sequence in the file.
const char* const kKeys[] = {"Long time-constant EC parameters", "Movement RMS", "Movement over time",
                             "Outlier maps", "Outlier report", "Parameters", "Restricted movement RMS",
                             "Shell indicies"};

TEST(RunJsonReport, FreshRecordWritesNullsAndAnEmptyMapList)
{
  test_util::ScratchDir dir("runjson");
  const std::string fname = dir.path() + "/r.dravel.json";
  json_out_struct().Write(fname);
  const std::string text = test_util::read_file(fname);
  const nlohmann::json j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 8u);
  for (const char* k : kKeys) {
    // j is const, and operator[] on a const json must not be given a missing key, so this has to
    // stop the test before the lookups below.
    ASSERT_TRUE(j.contains(k)) << k;
    if (std::string(k) == "Outlier maps") {
      EXPECT_TRUE(j[k].is_array() && j[k].empty());
    } else {
      EXPECT_TRUE(j[k].is_null()) << k;
    }
  }
}

TEST(RunJsonReport, KeysSortedIndentedByFourWithFinalLineEnd)
{
  test_util::ScratchDir dir("runjson");
  const std::string fname = dir.path() + "/r.dravel.json";
  json_out_struct r;
  // filled in an order other than the file's
  r.shell_indicies = {{"b0", 1}};
  r.long_ec_parameters = 2.5;
  r.outlier_maps.push_back(nlohmann::json::array({"Outlier map", {{false, true}}}));
  r.outlier_maps.push_back(nlohmann::json::array({"second", 0}));
  // A brace list made up of pairs that start with a string becomes a JSON object, here with the
  // single key "Parameters".
  r.parameters = {{"Parameters", {{1.0, 2.0}}}};
  r.Write(fname);
  const std::string text = test_util::read_file(fname);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // With the check above, this demands exactly one line end at the close of the file.
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(text.compare(0, 6, "{\n    "), 0);  // first key indented by four blanks
  size_t last = 0;
  for (const char* k : kKeys) {
    // The line end and four blanks restrict the match to top-level keys. The "Parameters" nested
    // inside the value of the same name is indented further and cannot match.
    const size_t p = text.find("\n    \"" + std::string(k) + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    // The first key passes against the starting 0 because its match begins at index 1, the line
    // end after the opening brace.
    EXPECT_GT(p, last) << k << " out of order";
    last = p;
  }
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["Outlier maps"].size(), 2u);
  EXPECT_EQ(j["Outlier maps"][0][0], "Outlier map");
  EXPECT_EQ(j["Long time-constant EC parameters"], 2.5);
  EXPECT_EQ(j["Shell indicies"]["b0"], 1);
  EXPECT_TRUE(j["Movement over time"].is_null());
}

TEST(RunJsonReport, ReplacesAnOlderFileAndLeavesNoTemporary)
{
  test_util::ScratchDir dir("runjson");
  const std::string fname = dir.path() + "/r.dravel.json";
  { std::ofstream(fname) << "old content that is longer than the new one will be, by far, surely\n"; }
  json_out_struct r;
  r.movement_rms = 1;
  r.Write(fname);
  // Parsing would throw if the tail of the longer old text were still in the file.
  EXPECT_EQ(nlohmann::json::parse(test_util::read_file(fname))["Movement RMS"], 1);
  unsigned int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    n++;
  }
  // Only the report itself may remain; a leftover temporary in this directory would make it 2.
  EXPECT_EQ(n, 1u);
}

TEST(RunJsonReport, UnwritableFileIsAnErrorNamingIt)
{
  test_util::ScratchDir dir("runjson");
  // A missing parent directory makes the write fail even for root, which permission bits would not
  // ensure.
  const std::string fname = dir.path() + "/no_such_dir/r.dravel.json";
  const std::string msg = test_util::message_of([&] { json_out_struct().Write(fname); });
  EXPECT_NE(msg.find("json_out_struct::Write"), std::string::npos) << msg;
  EXPECT_FALSE(std::filesystem::exists(fname));
}

} // namespace
