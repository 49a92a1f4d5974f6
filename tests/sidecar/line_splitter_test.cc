/*
 * Checks that LineSplitter cuts a byte stream into lines the same way however the bytes are
 * divided among feed calls. It also checks that lines longer than kMaxPiece come out as pieces of
 * that size without cutting inside a multi-byte character. The split helper drives feed for each
 * chunk and then finish. Every case is repeated with read sizes chosen to split characters, CRLF
 * pairs and piece boundaries.
 */
#include "sidecar/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovik {
namespace {

constexpr std::size_t kPiece = LineSplitter::kMaxPiece;

// Feeds `input` in chunks of `chunk` bytes (all at once for 0), then ends the stream.
std::vector<std::string> split(const std::string& input, std::size_t chunk) {
  std::vector<std::string> out;
  LineSplitter splitter;
  auto emit = [&](std::string_view line) { out.emplace_back(line); };
  std::string_view rest = input;
  // With chunk 0 the whole input goes in one feed. Empty input skips feed and goes straight to
  // finish.
  while (!rest.empty()) {
    std::size_t n = chunk == 0 ? rest.size() : std::min(chunk, rest.size());
    splitter.feed(rest.substr(0, n), emit);
    rest.remove_prefix(n);
  }
  // finish hands out a last line that has no break, such as "y" in "x\ny".
  splitter.finish(emit);
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& lines) {
  std::vector<std::size_t> out;
  for (const auto& line : lines) out.push_back(line.size());
  return out;
}

TEST(LineSplitter, SplitsTheSameWhateverTheReadsLookLike) {
  const std::string emoji = "\xF0\x9F\x9A\x80";  // four bytes
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"lines", "a\nbb\n", {"a", "bb"}},
      {"crlf and trailing returns", "a\r\nb\r\r\n\r\n", {"a", "b", ""}},
      {"inner return kept", "mid\rdle\n", {"mid\rdle"}},
      {"last line without a break", "x\ny", {"x", "y"}},
      {"empty lines", "\n\n", {"", ""}},
      {"nothing", "", {}},
      {"exactly one piece stays whole", std::string(kPiece, 'x') + "\n", {std::string(kPiece, 'x')}},
      {"one byte more makes two pieces", std::string(kPiece + 1, 'x') + "\nz",
       {std::string(kPiece, 'x'), "x", "z"}},
      {"a character is never cut",
       std::string(kPiece - 2, 'x') + emoji + "tail\n",
       {std::string(kPiece - 2, 'x'), emoji + "tail"}},
      {"invalid bytes are cut where they stand",
       std::string(kPiece, 'x') + "\x80\x80\n",
       {std::string(kPiece, 'x'), "\x80\x80"}},
      {"returns left at the end of a long line send nothing more",
       std::string(kPiece, 'x') + "\r\r\n",
       {std::string(kPiece, 'x')}},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 3 bytes split multi-byte characters and CRLF pairs across feeds. kPiece - 1
    // and kPiece + 7 put a read boundary just before and just after a piece boundary.
    for (std::size_t chunk : {0ul, 1ul, 3ul, 4096ul, kPiece - 1, kPiece + 7}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(split(c.input, chunk), c.lines);
    }
  }
}

TEST(LineSplitter, LongLineArrivesInFullPiecesAndNothingIsLost) {
  // Three and a half pieces, then a short line.
  std::string line;
  // Cycling through the alphabet makes the pieces differ, so the joined check below catches a
  // reordered or repeated piece. The line is 3.5 pieces long, giving sizes kPiece three times,
  // then kPiece / 2, then 4 for "next".
  for (std::size_t i = 0; line.size() < 3 * kPiece + kPiece / 2; ++i) line += static_cast<char>('a' + i % 26);
  for (std::size_t chunk : {0ul, 1000ul, 65536ul}) {
    SCOPED_TRACE(chunk);
    auto lines = split(line + "\nnext\n", chunk);
    EXPECT_EQ(sizes(lines), (std::vector<std::size_t>{kPiece, kPiece, kPiece, kPiece / 2, 4}));
    std::string joined;
    // Joins every piece except the last event, which is the separate "next" line.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) joined += lines[i];
    EXPECT_EQ(joined, line);
    EXPECT_EQ(lines.back(), "next");
  }
}

}  // namespace
}  // namespace drovik
