// Deflating a large stream on several processors at once: the bytes are cut into pieces of a
// fixed size as they come, each full piece is compressed by one of a few helper threads (with
// no history from the piece before) while the next ones fill, and the pieces are joined into
// one zlib stream, which any inflater reads as usual. The cut depends on the bytes alone, never
// on the number of threads, so that every machine makes the same stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet_printer {

// Small enough that the last pieces, which the stream's end waits for, take a fraction of a
// millisecond; large enough that a piece's fresh start costs nothing measurable in size.
inline constexpr std::size_t DEFLATE_PIECE_BYTES = std::size_t{256} << 10;
// Four helpers compress as fast as one thread reads a stream out of a PDF; more would only
// crowd the processors that conversions running at once need.
inline constexpr std::size_t MAX_HELPERS = 4;

class PieceDeflater {
 public:
  // `level`: zlib's compression level, 1 to 9.
  explicit PieceDeflater(int level);
  // Waits for the pieces still being compressed and ends the helpers.
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // The next bytes of the stream. May throw std::bad_alloc.
  void Add(const unsigned char* bytes, std::size_t size);
  // The zlib stream (RFC 1950) of all the bytes added, into `out`; false when zlib failed (out of
  // memory). Called once.
  bool Finish(std::string& out);

 private:
  struct Piece {
    std::unique_ptr<unsigned char[]> raw;
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> deflated;
    std::size_t deflatedSize = 0;
    std::uint32_t adler = 1;
    bool ok = false;
  };
  // Queues the last piece, which is full, for a helper (one more is started while there are
  // fewer than MAX_HELPERS and processors to spare); compresses it here when no thread can be
  // had.
  void Dispatch();
  // A helper: compresses queued pieces until told to stop.
  void Help();
  // Waits until no piece is queued or being compressed.
  void WaitForPieces();
  static void Compress(Piece& piece, int level);

  int level_;
  std::deque<Piece> pieces_;  // a deque: a piece stays where it is while a helper works on it
  std::size_t maxHelpers_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece*> queued_;  // guarded by mutex_, as are the two below
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

// The zlib stream of `raw` at compression `level` into `out`, as PieceDeflater makes it. False
// when zlib fails (out of memory); `out` is then unspecified.
bool DeflateInPieces(std::string_view raw, int level, std::string& out);

}  // namespace quillet_printer
