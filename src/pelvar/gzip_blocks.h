// One gzip member deflated by blocks on several threads.
#ifndef pelvar_gzip_blocks_h
#define pelvar_gzip_blocks_h

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace PELVAR {

// A stretch of bytes to be compressed; the stretches follow one another in the stream.
typedef std::pair<const unsigned char*, size_t> ByteSpan;

// Writes the concatenation of parts to path as a single gzip member: one header,
// the content cut into blocks of block_bytes (each part starting a new block), each
// block deflated on its own (ending with a full flush, so that the blocks join into
// one deflate stream) on up to nthr threads, and one trailer whose CRC-32 combines
// those of the blocks. Blocks are written in order as each group of them is done,
// so at most a few per thread are held compressed at a time. Throws
// std::runtime_error naming path when the file cannot be opened or written.
void write_gzip_blocks(const std::string& path, const std::vector<ByteSpan>& parts, int level, unsigned int nthr,
                       size_t block_bytes = size_t(1) << 20);

} // namespace PELVAR

#endif
