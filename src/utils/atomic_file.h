// Output files appear whole or not at all: each is written under a temporary name in
// its own directory (so the final rename stays within one file system) and renamed
// onto the final name only once it is complete.
#ifndef utils_atomic_file_h
#define utils_atomic_file_h

#include <functional>
#include <ostream>
#include <string>

namespace Utilities {

// A name in the directory of fname that no other writer of this process uses.
std::string TemporaryNameFor(const std::string& fname);

// Calls write(tmp) for a fresh temporary name, then renames tmp onto fname. If write
// throws, the temporary file is removed and the exception passes on; a failed rename
// is a std::runtime_error naming fname. Either way fname is untouched. A symbolic
// link is followed; an existing file that is not a regular one (a device) is written
// in place.
void WriteFileAtomically(const std::string& fname, const std::function<void(const std::string& tmp)>& write);

// The same for text: write fills the stream; an unopenable file or a failed write
// or close (a full disc, a file-size limit) is an error naming fname.
void WriteTextFileAtomically(const std::string& fname, const std::function<void(std::ostream& os)>& write);

} // namespace Utilities

#endif
