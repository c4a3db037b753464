#include "layout/deflate_in_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace quillet_printer {
namespace {

// The end of a deflate stream: an empty last block (fixed codes, the end-of-block code alone),
// what zlib writes to finish a stream whose data is all flushed.
constexpr unsigned char kLastEmptyBlock[] = {0x03, 0x00};

// The two header bytes of a zlib stream with a 32 KiB window at `level`.
void AppendHeader(std::string& out, int level) {
  const unsigned cmf = 0x78;
  const unsigned levelBits = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = levelBits << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out.push_back(static_cast<char>(cmf));
  out.push_back(static_cast<char>(flg));
}

}  // namespace

PieceDeflater::PieceDeflater(int level)
    : level_(level),
      maxHelpers_(std::min<std::size_t>(MAX_HELPERS,
                                        std::max(1u, std::thread::hardware_concurrency()) - 1)) {}

PieceDeflater::~PieceDeflater() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_)
    helper.join();
}

void PieceDeflater::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty())
      return;  // stopping, with nothing left
    Piece* piece = queued_.front();
    queued_.pop_front();
    ++busy_;
    lock.unlock();
    Compress(*piece, level_);
    lock.lock();
    --busy_;
    changed_.notify_all();
  }
}

void PieceDeflater::WaitForPieces() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
}

// Compresses one piece as raw deflate data ending on a byte boundary (a sync flush), so that
// the next piece's blocks can follow it; frees its raw bytes.
void PieceDeflater::Compress(Piece& piece, int level) {
  piece.adler =
      static_cast<std::uint32_t>(adler32(1L, piece.raw.get(), static_cast<uInt>(piece.size)));
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return;
  // The bound holds for a finished stream; a sync flush adds an empty stored block.
  const std::size_t room = deflateBound(&z, piece.size) + 16;
  piece.deflated.reset(new (std::nothrow) unsigned char[room]);
  if (piece.deflated != nullptr) {
    z.next_in = piece.raw.get();
    z.avail_in = static_cast<uInt>(piece.size);
    z.next_out = piece.deflated.get();
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    piece.ok = rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    piece.deflatedSize = room - z.avail_out;
  }
  deflateEnd(&z);
  piece.raw.reset();
}

void PieceDeflater::Dispatch() {
  Piece& piece = pieces_.back();
  if (helpers_.size() < maxHelpers_) {
    try {
      helpers_.emplace_back(&PieceDeflater::Help, this);
    } catch (const std::system_error&) {
      maxHelpers_ = helpers_.size();  // no more threads to be had
    }
  }
  if (helpers_.empty()) {
    Compress(piece, level_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(&piece);
  }
  changed_.notify_one();
}

void PieceDeflater::Add(const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size == DEFLATE_PIECE_BYTES) {
      pieces_.emplace_back();
      pieces_.back().raw.reset(new unsigned char[DEFLATE_PIECE_BYTES]);
    }
    Piece& piece = pieces_.back();
    const std::size_t taken = std::min(size, DEFLATE_PIECE_BYTES - piece.size);
    std::memcpy(piece.raw.get() + piece.size, bytes, taken);
    piece.size += taken;
    bytes += taken;
    size -= taken;
    if (piece.size == DEFLATE_PIECE_BYTES)
      Dispatch();
  }
}

bool PieceDeflater::Finish(std::string& out) {
  if (!pieces_.empty() && pieces_.back().size < DEFLATE_PIECE_BYTES)
    Compress(pieces_.back(), level_);  // the last, short piece: this thread is free for it
  WaitForPieces();
  std::size_t size = 2 + sizeof kLastEmptyBlock + 4;
  for (const Piece& piece : pieces_) {
    if (!piece.ok)
      return false;
    size += piece.deflatedSize;
  }
  out.clear();
  out.reserve(size);
  AppendHeader(out, level_);
  uLong adler = adler32(0L, nullptr, 0);
  for (const Piece& piece : pieces_) {
    out.append(reinterpret_cast<const char*>(piece.deflated.get()), piece.deflatedSize);
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.size));
  }
  out.append(reinterpret_cast<const char*>(kLastEmptyBlock), sizeof kLastEmptyBlock);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((adler >> shift) & 0xff));
  return true;
}

bool DeflateInPieces(std::string_view raw, int level, std::string& out) {
  try {
    PieceDeflater deflater(level);
    deflater.Add(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return deflater.Finish(out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quillet_printer
