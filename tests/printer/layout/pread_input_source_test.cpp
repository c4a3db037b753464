// The layout's file source against libqpdf's own in-memory source: the same calls on the same
// bytes must give the same results, across the source's buffer boundaries as well.
#include "layout/pread_input_source.h"

#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace {

using quillet_printer::PreadInputSource;
using quillet_test::TempDir;

// Lines of every length with every kind of line end, runs of end-of-line characters included,
// over more than two of the source's buffers.
std::string MixedLines() {
  // The last two ends are runs of mixed or repeated characters, which findAndSkipNextEOL has to
  // treat just as the reference does.
  static const char* const kEnds[] = {"\n", "\r", "\r\n", "\n\r\n", "\r\r\r"};
  std::string text;
  std::mt19937 random(7);
  // Stops just past 153600 bytes: a line adds at most 299 letters and three end characters.
  while (text.size() < 150 * 1024) {
    text.append(random() % 300, static_cast<char>('a' + random() % 26));
    text += kEnds[random() % 5];
  }
  // With no line end in the tail, a search that starts there runs into the end of the input.
  return text + "no end of line at the end";
}

// Runs one random sequence of calls on both sources and compares every answer.
void ExpectSameAnswers(InputSource& mine, InputSource& reference, std::size_t size, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::string got, want;
  for (int step = 0; step < 4000; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    switch (random() % 6) {
      case 0: {
        // Offsets run from 0 to size + 9, so some seeks land past the end.
        const auto to = static_cast<qpdf_offset_t>(random() % (size + 10));
        mine.seek(to, SEEK_SET);
        reference.seek(to, SEEK_SET);
        break;
      }
      case 1: {
        // Never reaches before the first byte, where a seek throws: for four bytes the offset is 0
        // to -4.
        const qpdf_offset_t back =
            -static_cast<qpdf_offset_t>(random() % (std::min<std::size_t>(size, 2000) + 1));
        mine.seek(back, SEEK_END);
        reference.seek(back, SEEK_END);
        break;
      }
      case 2: {
        // A third of the reads ask for 70000 bytes, the others for 0 to 299, so an empty read is
        // compared as well.
        const std::size_t length = random() % 3 == 0 ? 70000 : random() % 300;
        got.assign(length, '\0');
        want.assign(length, '\0');
        const std::size_t a = mine.read(got.data(), length);
        const std::size_t b = reference.read(want.data(), length);
        ASSERT_EQ(a, b) << where;
        // Only the bytes the call reported count; the rest of each string is filler.
        ASSERT_EQ(got.substr(0, a), want.substr(0, b)) << where;
        ASSERT_EQ(mine.getLastOffset(), reference.getLastOffset()) << where;
        break;
      }
      case 3:
        ASSERT_EQ(mine.findAndSkipNextEOL(), reference.findAndSkipNextEOL()) << where;
        break;
      case 4:
        mine.unreadCh('x');
        reference.unreadCh('x');
        break;
      case 5:
        // Rewinds about once in 300 steps, as more would keep the sequence near the start of the
        // text.
        if (random() % 50 == 0) {
          mine.rewind();
          reference.rewind();
        }
        break;
    }
    // Checked after every step, so a position that drifts is reported at the call that moved it.
    ASSERT_EQ(mine.tell(), reference.tell()) << where;
  }
}

TEST(PreadInputSourceTest, AnswersAsLibqpdfsOwnSourceDoes) {
  TempDir dir;
  for (const std::string& text : {MixedLines(), std::string("\r\n\r\n"), std::string("x")}) {
    const std::string path = dir.Write("lines", text);
    PreadInputSource mine(path);
    BufferInputSource reference("reference", text);
    // The seeds share both sources: seed 2 starts where seed 1 left them, so repeating its failure
    // needs seed 1 run first.
    for (int seed = 1; seed <= 3; ++seed)
      ExpectSameAnswers(mine, reference, text.size(), seed);
  }
}

TEST(PreadInputSourceTest, ReadsAcrossBufferBoundariesWhole) {
  TempDir dir;
  const std::string text = MixedLines();
  PreadInputSource source(dir.Write("lines", text));
  // Five bytes more than the file holds, so the read has to stop at the end and return the shorter
  // count.
  std::string all(text.size() + 5, '\0');
  EXPECT_EQ(source.read(all.data(), all.size()), text.size());
  all.resize(text.size());
  EXPECT_EQ(all, text);
  EXPECT_EQ(source.read(all.data(), 1), 0u);  // at the end
}

TEST(PreadInputSourceTest, ErrorsAreExceptionsThatNameTheFile) {
  TempDir dir;
  try {
    PreadInputSource missing(dir.path() + "/missing.pdf");
    FAIL() << "a missing file opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.pdf"), std::string::npos) << e.what();
  }
  PreadInputSource source(dir.Write("short", "abc"));
  // The file has three bytes, so this would be offset -1.
  EXPECT_THROW(source.seek(-4, SEEK_END), std::runtime_error);
}

}  // namespace
