/*
 * Tests verify_update against signatures made by the Minisign test helper, in both forms it
 * decodes. In the prehashed form the signature covers a digest of the file; in the plain form,
 * made with the legacy flag, it covers the bytes. Keys, files and signatures are made once in
 * SetUpTestSuite and shared through static members for all tests. The tests alter single lines of
 * the decoded signature text through with_line and flip_b64 to reach each refusal. Trusted
 * comments carry timestamp, file and version fields that are checked against the expected version
 * and download name. Also covered are download_file_name and a digest taken piecewise while a
 * download is written.
 */
#include "service/update_signature.h"

#include <gtest/gtest.h>

#include "tests/support/minisign.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::base64_decode;
using testing::base64_encode;
using testing::Minisign;

// Rewrites one line of a decoded .minisig file.
std::string with_line(const std::string& signature_b64, std::size_t index, const std::function<std::string(std::string)>& change) {
  // The text is split on '\n'. Because the loop stops once start reaches the end, a trailing
  // newline adds no empty last line. Rejoining puts "\n" after every line, so the result always
  // ends in a newline. The tests use index 1 for the signature line, 2 for the trusted comment and
  // 3 for the global signature; at() throws on an index past the last line.
  std::string file = base64_decode(signature_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    // With no newline left, find gives npos, substr takes the rest of the text and start jumps to
    // the end.
    start = end == std::string::npos ? file.size() : end + 1;
  }
  lines.at(index) = change(lines.at(index));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return base64_encode(out);
}

// Flips one bit of the raw bytes behind a base64 line, from `offset` on.
std::string flip_b64(const std::string& line, std::size_t offset) {
  // Only bit 0 of the one byte at `offset` changes. at() throws if the decoded line is shorter
  // than offset + 1 bytes.
  std::string raw = base64_decode(line);
  raw.at(offset) ^= 0x01;
  return base64_encode(raw);
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  // 300000 fixed bytes are written three ways: old_file drops the first 1000 bytes, and flipped
  // toggles bit 0x20 of byte 123456. prehashed names timestamp, file and version. legacy is the
  // plain form naming only a version. unversioned leaves out the version, other_key is signed with
  // the second key, and old_release signs old_file as 2.1.4.
  static void SetUpTestSuite() {
    keys = new Minisign();
    ours = keys->make_key("ours");
    theirs = keys->make_key("theirs");
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 7));
    file = keys->write("drovik-2.1.6.AppImage", bytes);
    old_file = keys->write("drovik-2.1.4.AppImage", bytes.substr(1000));
    std::string changed = bytes;
    changed[123456] ^= 0x20;
    flipped = keys->write("drovik-2.1.6-flipped.AppImage", changed);
    prehashed = keys->sign(file, "ours", "timestamp:1765790000\tfile:drovik-2.1.6.AppImage\tversion:2.1.6");
    legacy = keys->sign(file, "ours", "version:2.1.6", true);
    unversioned = keys->sign(file, "ours", "timestamp:1765790000\tfile:drovik-2.1.6.AppImage");
    other_key = keys->sign(file, "theirs", "version:2.1.6");
    old_release = keys->sign(old_file, "ours", "timestamp:1700000000\tfile:drovik-2.1.4.AppImage\tversion:2.1.4");
  }
  // Runs once after the last test of the suite; the strings and paths stay set.
  static void TearDownTestSuite() { delete keys; }

  static Minisign* keys;
  static std::string ours, theirs, prehashed, legacy, unversioned, other_key, old_release;
  static std::filesystem::path file, old_file, flipped;
};

// Static data members declared in the class without inline need one definition each outside it.
Minisign* UpdateSignatureTest::keys = nullptr;
std::string UpdateSignatureTest::ours, UpdateSignatureTest::theirs, UpdateSignatureTest::prehashed,
    UpdateSignatureTest::legacy, UpdateSignatureTest::unversioned, UpdateSignatureTest::other_key,
    UpdateSignatureTest::old_release;
std::filesystem::path UpdateSignatureTest::file, UpdateSignatureTest::old_file, UpdateSignatureTest::flipped;

// The key id decoded from the signature must equal the id of the public key.
TEST_F(UpdateSignatureTest, DecodesBothForms) {
  auto hashed = decode_signature(prehashed);
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  EXPECT_EQ(hashed->form, SignatureForm::prehashed);
  EXPECT_EQ(signed_version(hashed->trusted_comment), "2.1.6");
  auto plain = decode_signature(legacy);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->form, SignatureForm::plain);
  auto key = decode_public_key(ours);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->key_id, hashed->key_id);
  // minisign names the key by the same id in the .pub file's comment (without leading zeros).
  std::string id = key_id_text(key->key_id);
  // Leading zeros are stripped, but at least one character is kept. For "00A1", find_first_not_of
  // gives 2 and "A1" remains. For "0000" it gives npos, min clamps to 3 and "0" remains.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(base64_decode(ours).find(" " + id), std::string::npos) << id;
}

TEST_F(UpdateSignatureTest, AcceptsAndRefuses) {
  // The other key's signature line gets bytes 2 to 9 copied from our key line, so the key-id check
  // passes. The failure must then come from the signature itself, which is reported as the trusted
  // comment not verifying.
  std::string their_id_swapped = with_line(other_key, 1, [&](std::string line) {
    std::string raw = base64_decode(line);
    // Our key line is the first 56 characters after the first newline of the decoded public key
    // file, decoded once more to raw bytes.
    std::string our_raw = base64_decode(base64_decode(ours).substr(base64_decode(ours).find('\n') + 1, 56));
    raw.replace(2, 8, our_raw.substr(2, 8));  // another key's signature claiming our key id
    return base64_encode(raw);
  });
  // Byte 3 falls inside bytes 2 to 9, the range the swap above treats as the key id. The id no
  // longer matches ours, and the error names the key.
  std::string wrong_id = with_line(prehashed, 1, [](std::string line) { return flip_b64(line, 3); });
  // An empty error_start means the row must be accepted. An empty download_name means the
  // download's name is unknown.
  struct Row {
    const char* name;
    std::filesystem::path file;
    std::string signature;
    std::string key;
    std::string version;
    std::string error_start;  // empty: accepted
    std::string download_name = "drovik-2.1.6.AppImage";
  } rows[] = {
      {"prehashed", file, prehashed, ours, "2.1.6", ""},
      {"legacy", file, legacy, ours, "2.1.6", ""},
      {"no file named: any download name", file, legacy, ours, "2.1.6", "", "Drovik_2.1.6_amd64.AppImage"},
      {"no version named", file, unversioned, ours, "2.1.6",
       "the update signature names no version, so it could be an older release's"},
      {"another file named", file, prehashed, ours, "2.1.6",
       "the update signature is for the file drovik-2.1.6.AppImage, not drovik-2.1.4.AppImage", "drovik-2.1.4.AppImage"},
      {"a file named, the download's name unknown", file, prehashed, ours, "2.1.6",
       "the update signature is for the file drovik-2.1.6.AppImage, not ", ""},
      {"flipped byte in the file", flipped, prehashed, ours, "2.1.6", "the update signature does not match"},
      {"flipped byte in the legacy file", flipped, legacy, ours, "2.1.6", "the update signature does not match"},
      {"flipped byte in the signature", file, with_line(prehashed, 1, [](std::string l) { return flip_b64(l, 40); }),
       ours, "2.1.6", "the trusted comment of the update signature does not verify"},
      {"flipped byte in the trusted comment", file,
       with_line(prehashed, 2, [](std::string l) { l.back() = '7'; return l; }), ours, "2.1.6",
       "the trusted comment of the update signature does not verify"},
      {"flipped byte in the global signature", file, with_line(prehashed, 3, [](std::string l) { return flip_b64(l, 5); }),
       ours, "2.1.6", "the trusted comment of the update signature does not verify"},
      {"wrong key id", file, wrong_id, ours, "2.1.6", "the update is signed with key "},
      {"another key", file, other_key, ours, "2.1.6", "the update is signed with key "},
      {"another key under our key id", file, their_id_swapped, ours, "2.1.6",
       "the trusted comment of the update signature does not verify"},
      {"truncated signature text", file, prehashed.substr(0, prehashed.size() / 2), ours, "2.1.6", "the update signature is "},
      {"signature text cut at a line", file, base64_encode(base64_decode(prehashed).substr(0, 150)), ours, "2.1.6",
       "the update signature is malformed"},
      {"not base64", file, "%%%", ours, "2.1.6", "the update signature is not valid base64"},
      {"empty signature", file, "", ours, "2.1.6", "the update signature is malformed"},
      {"unknown algorithm", file, with_line(prehashed, 1, [](std::string l) {
         std::string raw = base64_decode(l);
         // This byte lies before the key id bytes, in the algorithm bytes, so the form is no
         // longer recognised.
         raw[1] = 'X';
         return base64_encode(raw);
       }), ours, "2.1.6", "the update signature uses an unknown algorithm"},
      {"older release replayed", old_file, old_release, ours, "2.1.6", "the update signature is for version 2.1.4, not 2.1.6"},
      {"no key built in", file, prehashed, "", "2.1.6", "this build carries no update signing key"},
      {"malformed key", file, prehashed, base64_encode("untrusted comment: x\nRWQ=\n"), "2.1.6",
       "the built-in update key is malformed"},
      {"missing file", std::filesystem::path("/nonexistent/drovik.AppImage"), prehashed, ours, "2.1.6", "cannot read "},
  };
  // The rows show several things. A signature naming no file accepts any download name. A
  // signature naming a file refuses both a different name and an unknown one. A flipped byte in
  // the signature line is reported as the trusted comment failing, so the global signature is
  // checked before the file.
  for (const Row& row : rows) {
    auto verified = verify_update(row.file, row.signature, row.key, row.version, row.download_name);
    if (row.error_start.empty()) {
      EXPECT_TRUE(verified.has_value()) << row.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value()) << row.name;
      EXPECT_TRUE(verified.error().starts_with(row.error_start)) << row.name << ": " << verified.error();
    }
  }
}

// Query and fragment are dropped before the last path segment is taken, so the slash inside
// "?token=a/b.deb" is ignored. A path ending in a slash, an empty path, or a query with no path
// all give "".
TEST(DownloadFileNameTest, LastSegmentOfThePath) {
  struct Row {
    const char* url;
    const char* name;
  } rows[] = {
      {"https://downloads.drovik.dev/files/v2.1.6/Drovik_2.1.6_amd64.AppImage", "Drovik_2.1.6_amd64.AppImage"},
      {"https://downloads.drovik.dev/files/drovik.deb?token=a/b.deb#x", "drovik.deb"},
      {"http://127.0.0.1:4711/updater/files/release-2.1.6", "release-2.1.6"},
      {"https://downloads.drovik.dev/files/", ""},
      {"https://downloads.drovik.dev", ""},
      {"https://downloads.drovik.dev?name=/x.AppImage", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(download_file_name(row.url), row.name) << row.url;
}

// The digest taken while the download was written stands for the file: in
// pieces of any size it matches, and a digest of other bytes is refused.
TEST_F(UpdateSignatureTest, DigestTakenWhileWriting) {
  // Passing a digest as the last argument makes the prehashed form trust it instead of the file.
  // The refused call proves this: the file on disk is intact, but the digest comes from the
  // flipped bytes.
  std::string bytes = testing::read_file(file);
  std::string other = testing::read_file(flipped);
  auto digest_of = [](const std::string& text, std::size_t piece) {
    DownloadDigest digest;
    for (std::size_t at = 0; at < text.size(); at += piece) digest.update(std::string_view(text).substr(at, piece));
    return digest.finish();
  };
  // Pieces of 16384 bytes, 7919 bytes (which does not divide 300000, leaving a short last piece)
  // and the whole file all give the same digest.
  for (std::size_t piece : {std::size_t{1} << 14, std::size_t{7919}, bytes.size()}) {
    auto verified = verify_update(file, prehashed, ours, "2.1.6", "drovik-2.1.6.AppImage", digest_of(bytes, piece));
    EXPECT_TRUE(verified.has_value()) << piece << ": " << verified.error();
  }
  auto refused = verify_update(file, prehashed, ours, "2.1.6", "drovik-2.1.6.AppImage", digest_of(other, 1 << 14));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the update signature does not match the downloaded file");
  // The legacy form signs the bytes themselves and reads the file as before.
  EXPECT_TRUE(verify_update(file, legacy, ours, "2.1.6", "drovik-2.1.6.AppImage", digest_of(other, 1 << 14)).has_value());
}

}  // namespace
}  // namespace drovik
