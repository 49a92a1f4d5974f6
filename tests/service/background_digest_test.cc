#include "service/background_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace drovik {
namespace {

FileDigest digest_at_once(const std::string& bytes) {
  DownloadDigest digest;
  digest.update(bytes);
  return digest.finish();
}

TEST(BackgroundDigest, MatchesTheDigestOfTheWholeWhateverThePiecesAndTheQueue) {
  std::string bytes;
  for (int i = 0; i < 1 << 20; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 9));
  struct Case {
    std::size_t piece;
    std::size_t max_queued;
  } cases[] = {
      {16384, std::size_t{8} << 20},  // the usual download
      {1000, 64},                     // a queue smaller than one piece: each piece still goes through
      {1, 4096},
      {bytes.size(), 1},
  };
  for (const Case& c : cases) {
    BackgroundDigest digest(c.max_queued);
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) digest.update(std::string_view(bytes).substr(at, c.piece));
    EXPECT_EQ(digest.finish(), digest_at_once(bytes)) << c.piece << " / " << c.max_queued;
  }
  BackgroundDigest empty;
  EXPECT_EQ(empty.finish(), digest_at_once(""));
}

TEST(BackgroundDigest, AFailedDownloadDropsItWithoutFinishing) {
  BackgroundDigest digest(64);
  for (int i = 0; i < 100; ++i) digest.update(std::string(100, 'x'));
  // Going out of scope here must neither hang nor leave the thread behind.
}

}  // namespace
}  // namespace drovik
