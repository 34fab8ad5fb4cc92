#include <gtest/gtest.h>

#include <string>

#include "orvik/asciimatrix.h"
#include "common/test_util.h"

namespace {

// The text of the std::exception read_ascii_matrix throws for path, or "".
std::string read_error(const std::string& path)
{
  try {
    ORVIK::read_ascii_matrix(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace

// A NUL byte inside a token (as in a binary file handed over by mistake) must not
// end the number early and let the rest of the token pass unseen.
TEST(TextMatrixReader, TokenWithEmbeddedNulIsNotANumber)
{
  test_util::ScratchDir scratch("dravel_rc_");
  const struct { const char* name; std::string text; } cases[] = {
    {"nul_then_text.txt", std::string("1 2\n3 4\0x\n", 11)},
    {"nul_at_token_end.txt", std::string("1 2\0\n3 4\n", 9)},
    {"nul_in_first_token.txt", std::string("7\0\x01\x02 8\n", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = scratch.write(c.name, c.text);
    const std::string err = read_error(p);
    EXPECT_NE(err.find("is not a number"), std::string::npos) << err;
    EXPECT_NE(err.find(p), std::string::npos) << err;
  }
}
