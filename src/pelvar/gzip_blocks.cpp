#include "pelvar/gzip_blocks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <zlib.h>

#include "utils/threads.h"

namespace PELVAR {

namespace {

struct Block
{
  const unsigned char* in = nullptr;
  size_t len = 0;
  bool last = false;
  std::vector<unsigned char> out;
  uLong crc = 0;
};

struct FileCloser { void operator()(std::FILE* f) const { if (f) std::fclose(f); } };

// Raw deflate of one block with the gzip writer's settings (window 2^15, memory level
// 8). A full flush ends every block but the last on a byte boundary with an empty
// history, so the next block's stream can follow it; the last one finishes the stream.
void deflate_block(Block& b, int level)
{
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  // The bound holds for a finished stream; a full flush adds an empty stored block.
  b.out.resize(deflateBound(&z, static_cast<uLong>(b.len)) + 16);
  z.next_in = const_cast<Bytef*>(b.in);
  z.avail_in = static_cast<uInt>(b.len);
  const int flush = b.last ? Z_FINISH : Z_FULL_FLUSH;
  size_t used = 0;
  for (;;) {
    z.next_out = b.out.data() + used;
    z.avail_out = static_cast<uInt>(b.out.size() - used);
    const int rc = deflate(&z, flush);
    used = b.out.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    const bool done = b.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
    if (done) break;
    b.out.resize(b.out.size() * 2);
  }
  b.out.resize(used);
  b.crc = crc32(crc32(0L, Z_NULL, 0), b.in, static_cast<uInt>(b.len));
}

void put_le32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xffu);
}

} // namespace

void write_gzip_blocks(const std::string& path, const std::vector<ByteSpan>& parts, int level, unsigned int nthr,
                       size_t block_bytes)
{
  if (nthr < 1) nthr = 1;
  if (block_bytes < 1) block_bytes = 1;
  // A block's length must fit zlib's unsigned int.
  block_bytes = std::min<size_t>(block_bytes, size_t(1) << 30);
  std::vector<Block> blocks;
  for (const ByteSpan& p : parts)
    for (size_t off = 0; off < p.second; off += block_bytes) {
      Block b;
      b.in = p.first + off;
      b.len = std::min(block_bytes, p.second - off);
      blocks.push_back(std::move(b));
    }
  if (blocks.empty()) blocks.emplace_back();  // an empty content is still a finished stream
  blocks.back().last = true;

  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot open " + path + " for writing");
  auto put = [&](const unsigned char* d, size_t n) {
    if (n && std::fwrite(d, 1, n, f.get()) != n) throw std::runtime_error("cannot write " + path);
  };
  // ID, deflate, no flags, no time, no extra flags, Unix: as zlib's own writer.
  static const unsigned char head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  put(head, sizeof(head));

  // Workers take blocks in order and deflate them; whoever finishes the next block to be
  // written writes it and every finished one after it, so the file grows while the
  // other workers go on. A block is begun only within a window of the last written one,
  // which bounds the compressed blocks held at a time. The worker holding the lowest
  // unfinished block never waits, so the window cannot stall.
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  const size_t window = static_cast<size_t>(nthr) * 4;
  std::mutex m;
  std::condition_variable room;
  std::vector<char> done(blocks.size(), 0);
  size_t written = 0;
  bool failed = false;
  std::atomic<size_t> next{0};
  auto fail = [&]() {
    std::lock_guard<std::mutex> lock(m);
    failed = true;
    room.notify_all();
  };
  Utilities::run_workers(std::min<unsigned int>(nthr, static_cast<unsigned int>(blocks.size())), 0, [&](unsigned int) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= blocks.size()) return;
      {
        std::unique_lock<std::mutex> lock(m);
        room.wait(lock, [&] { return failed || i < written + window; });
        if (failed) return;
      }
      try {
        deflate_block(blocks[i], level);
        std::lock_guard<std::mutex> lock(m);
        done[i] = 1;
        for (; written < blocks.size() && done[written] && !failed; written++) {
          Block& b = blocks[written];
          put(b.out.data(), b.out.size());
          crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.len));
          total += b.len;
          std::vector<unsigned char>().swap(b.out);
        }
        room.notify_all();
      }
      catch (...) {
        fail();
        throw;
      }
    }
  });
  if (written != blocks.size()) throw std::runtime_error("cannot write " + path);
  unsigned char tail[8];
  put_le32(tail, static_cast<uint32_t>(crc));
  put_le32(tail + 4, static_cast<uint32_t>(total & 0xffffffffu));
  put(tail, sizeof(tail));
  if (std::fflush(f.get()) != 0) throw std::runtime_error("cannot write " + path);
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) throw std::runtime_error("cannot write " + path);
}

} // namespace PELVAR
