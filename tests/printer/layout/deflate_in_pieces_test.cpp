// Pieces deflated apart and joined must read back as one zlib stream: checked with zlib's own
// inflater (which also checks the joined checksum) on sizes around the cut.
#include "layout/deflate_in_pieces.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/named_case.h"

namespace quillet_printer {
namespace {

using quillet_test::PrintTo;

// Inflates a whole zlib stream; false when zlib finds it broken or it does not end.
bool Inflate(const std::string& deflated, std::size_t expectedSize, std::string& raw) {
  // The extra byte also keeps the buffer from being empty when nothing is expected. The string is
  // cut to the real length after inflating.
  raw.assign(expectedSize + 1, '\0');  // one byte more, to see a stream that says too much
  z_stream z{};
  // Plain inflateInit expects the zlib header and trailer, so bare deflate data is refused.
  if (inflateInit(&z) != Z_OK)
    return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  // One call is enough because the whole input and all the room for output are given at once. If
  // the stream holds more than the room allows, the result is not Z_STREAM_END.
  const int rc = inflate(&z, Z_FINISH);
  raw.resize(raw.size() - z.avail_out);
  // The stream must also use up the input, so stray bytes after the checksum count as broken.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

enum class Content { Zeros, Random, Text };

// The generator is seeded with the size, so a case gets the same bytes in each run. The sentence
// is 45 characters long with its last space, hence the remainder by 45.
std::string Make(Content content, std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (content == Content::Random)
      bytes[i] = static_cast<char>(random());
    else if (content == Content::Text)
      bytes[i] = "The quick brown fox jumps over the lazy dog. "[i % 45];
  }
  return bytes;
}

struct Case {
  const char* name;
  Content content;
  std::size_t size;
  int level;
};

class DeflateInPiecesTest : public testing::TestWithParam<Case> {};

TEST_P(DeflateInPiecesTest, ReadsBackAsOneStreamAndIsTheSameEveryTime) {
  const Case& c = GetParam();
  const std::string raw = Make(c.content, c.size);
  std::string deflated;
  ASSERT_TRUE(DeflateInPieces(raw, c.level, deflated));
  std::string back;
  ASSERT_TRUE(Inflate(deflated, raw.size(), back));
  EXPECT_TRUE(back == raw) << "inflated " << back.size() << " bytes of " << raw.size();
  // Deflates the same input again, so output that varied from run to run would show up.
  std::string again;
  ASSERT_TRUE(DeflateInPieces(raw, c.level, again));
  EXPECT_TRUE(again == deflated) << "two runs made different bytes";
  // Repetitive input should shrink below a twentieth, even with the cost of the cuts. Random bytes
  // do not compress, and for tiny input the stream's header and checksum outweigh the data.
  if (c.content != Content::Random && c.size > 4096) {
    EXPECT_LT(deflated.size(), raw.size() / 20);
  }
}

// Sizes are built from the piece size, so they stay on either side of the cut if it changes: P -
// 1, P and P + 1, or 2 * P + 17 for two full pieces and a tail of 17 bytes.
constexpr std::size_t P = DEFLATE_PIECE_BYTES;
INSTANTIATE_TEST_SUITE_P(Sizes, DeflateInPiecesTest,
                         testing::Values(Case{"empty", Content::Zeros, 0, 1},
                                         Case{"one_byte", Content::Text, 1, 1},
                                         Case{"under_a_piece", Content::Text, P - 1, 1},
                                         Case{"one_piece", Content::Zeros, P, 1},
                                         Case{"one_byte_over", Content::Text, P + 1, 1},
                                         Case{"pieces_and_a_half", Content::Text, 3 * P + P / 2, 1},
                                         Case{"random_pieces", Content::Random, 2 * P + 17, 1},
                                         Case{"level_6", Content::Text, 2 * P + 5, 6},
                                         Case{"level_9_random", Content::Random, P + 3, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet_printer
