/*
 * Decodes minisign-style public keys and signature files, each wrapped in base64, and checks a
 * downloaded update against them with libsodium's Ed25519. verify_update decodes both, requires
 * the signature's key id to equal the key's, then verifies the global signature over the signature
 * bytes plus the trusted comment. Next it verifies the file itself, either through a BLAKE2b-512
 * digest streamed in pieces (the "ED" form) or by holding the whole file in memory (the "Ed"
 * form). Last, the trusted comment's version token must equal the offered version, and any file
 * token must equal the download's name. DownloadDigest keeps the libsodium hash state behind an
 * opaque pointer so a caller can feed it while writing the download, then call finish once.
 */
#include "service/update_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace drovik {
namespace {

namespace fs = std::filesystem;

// The plain form signs the raw file, so the whole file is read into memory; this caps it at 2^30
// bytes (1 GiB).
constexpr std::size_t kPlainFormMaxBytes = std::size_t{1} << 30;

bool sodium_ready() {
  // The function-local static runs sodium_init once and caches the outcome; it returns 0 or 1 on
  // success and -1 on failure, hence the test against zero.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> unbase64(std::string_view text, std::size_t max_bytes) {
  // Refuses text longer than max_bytes decoded bytes could need, before allocating: every 3 bytes
  // take 4 characters, so max_bytes 64 allows (21 + 1) * 4 = 88 characters.
  if (text.size() > (max_bytes / 3 + 1) * 4) return std::nullopt;
  // Every 4 characters yield at most 3 bytes, and 3 more bytes cover an unpadded tail; 88
  // characters get a 69-byte buffer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignore set, whitespace inside the text is an error, and the end-pointer test rejects
  // text the decoder stopped short of.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shrinks the buffer to the bytes actually decoded.
  out.resize(length);
  return out;
}

// Splits the decoded file into lines, accepting "\n" or "\r\n" and a missing final newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line with no newline ends the loop; a final "\n" adds no empty line because the text
    // is then empty. For example, "a\r\nb\n" gives "a" and "b".
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// The one message for every structural failure of a signature file.
const std::string kMalformed = "the update signature is malformed";

// Hands the file's bytes to `take` in pieces; `take` may stop the reading with an error.
Status read_in_pieces(const fs::path& file, const std::function<Status(std::string_view)>& take) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + file.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saves errno before close can overwrite it.
      int error = errno;
      ::close(fd);
      return fail("cannot read " + file.string() + ": " + std::strerror(error));
    }
    if (got == 0) break;
    // A failing take stops the reading, and its status is returned unchanged after the descriptor
    // is closed.
    if (auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !taken) {
      ::close(fd);
      return taken;
    }
  }
  ::close(fd);
  return {};
}

Result<std::string> read_capped(const fs::path& file, std::size_t cap) {
  std::string bytes;
  auto read = read_in_pieces(file, [&](std::string_view piece) -> Status {
    // The size is checked before appending, so the string never holds more than cap bytes.
    if (bytes.size() + piece.size() > cap) return fail("the update is too large to verify in the legacy signature form");
    bytes.append(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return bytes;
}

}  // namespace

// Walks the id from its last byte to its first, because the last byte is the most significant:
// key_id[7] = 0xAB and key_id[0] = 0x01, with zeros between, give "AB00000000000001".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text += hex[key_id[i] >> 4];
    text += hex[key_id[i] & 15];
  }
  return text;
}

// Expects exactly two lines, with no blank line at the end: an untrusted comment, then base64 of
// 42 bytes laid out as "Ed", an 8-byte key id and a 32-byte Ed25519 key.
Result<UpdatePublicKey> decode_public_key(std::string_view base64_text) {
  if (base64_text.empty()) return fail("this build carries no update signing key");
  auto file = unbase64(base64_text, 1024);
  if (!file) return fail("the built-in update key is not valid base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("the built-in update key is malformed");
  }
  auto raw = unbase64(lines[1], 64);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("the built-in update key is malformed");
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Expects four lines once trailing blank lines are dropped: an untrusted comment, base64 of 74
// bytes ("Ed" or "ED", an 8-byte key id, a 64-byte signature), the trusted comment, and base64 of
// the 64-byte global signature.
Result<UpdateSignature> decode_signature(std::string_view base64_text) {
  auto file = unbase64(base64_text, kSignatureTextMaxBytes);
  if (!file) return fail("the update signature is not valid base64");
  auto lines = lines_of(*file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return fail(kMalformed);
  }
  auto raw = unbase64(lines[1], 128);
  // 2 algorithm bytes, 8 key-id bytes and 64 signature bytes make 74.
  if (!raw || raw->size() != 74) return fail(kMalformed);
  UpdateSignature signature;
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "Ed") {
    signature.form = SignatureForm::plain;
  } else if (algorithm == "ED") {
    signature.form = SignatureForm::prehashed;
  } else {
    return fail("the update signature uses an unknown algorithm");
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // Only the text after the prefix is kept; it is exactly what the global signature covers after
  // the signature bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = unbase64(lines[3], 128);
  if (!global || global->size() != 64) return fail(kMalformed);
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// Each single space or tab ends a token, and the first token that starts with key wins. For
// "timestamp:1 file:a.deb version:2.1" and "version:", the result is "2.1"; a later duplicate key
// is ignored.
std::optional<std::string> comment_token(std::string_view comment, std::string_view key) {
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    std::string_view token = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (token.starts_with(key)) return std::string(token.substr(key.size()));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> signed_version(std::string_view comment) { return comment_token(comment, "version:"); }

std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    std::size_t path = url.find('/');
    // An address with only a host yields an empty name, so the host is never taken as the file
    // name.
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Keeps the libsodium state type out of the header; the object owns it through the raw state_
// pointer, which is why copying is deleted.
struct DownloadDigest::State {
  crypto_generichash_state hash;
};

DownloadDigest::DownloadDigest() : state_(new State) {
  (void)sodium_ready();
  // Hashing needs libsodium started; an unkeyed, 64-byte output is BLAKE2b-512, the digest the
  // "ED" form signs.
  crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}

DownloadDigest::~DownloadDigest() { delete state_; }

void DownloadDigest::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<unsigned long long>(bytes.size()));
}

// Call once, after the last update.
FileDigest DownloadDigest::finish() {
  FileDigest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

namespace {
// Streams the file through the hash in 256 KiB pieces, so the prehashed form never holds the whole
// file.
Result<FileDigest> digest_of_file(const fs::path& file) {
  DownloadDigest digest;
  auto read = read_in_pieces(file, [&](std::string_view piece) -> Status {
    digest.update(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return digest.finish();
}
}  // namespace

Status verify_update(const fs::path& file, std::string_view signature_text, std::string_view public_key_text,
                     std::string_view expected_version, std::string_view download_name,
                     const std::optional<FileDigest>& file_digest) {
  // Every libsodium call below depends on initialisation, so this fails before any decoding.
  if (!sodium_ready()) return fail("the signature library could not start");
  auto key = decode_public_key(public_key_text);
  if (!key) return fail(key.error());
  auto signature = decode_signature(signature_text);
  if (!signature) return fail(signature.error());
  // Comparing key ids first gives a readable error for a file signed by another key, before any
  // cryptographic check.
  if (signature->key_id != key->key_id) {
    return fail("the update is signed with key " + key_id_text(signature->key_id) + ", not the update key " +
                key_id_text(key->key_id));
  }

  // The trusted comment is bound to the file's signature by the global signature.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), 64);
  // The signed message is the 64 signature bytes followed by the comment text, so neither can be
  // swapped without breaking the global signature.
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key.data()) != 0) {
    return fail("the trusted comment of the update signature does not verify");
  }

  // Starts as a failure value, so a form with no case in the switch can never verify.
  int verified = -1;
  switch (signature->form) {
    case SignatureForm::prehashed: {
      // A digest taken during the download is used as given; without one, the file is read again
      // in pieces.
      auto digest = file_digest ? Result<FileDigest>(*file_digest) : digest_of_file(file);
      if (!digest) return fail(digest.error());
      // In this form the signature covers the 64-byte digest, not the file bytes.
      verified = crypto_sign_verify_detached(signature->signature.data(), digest->data(), digest->size(),
                                             key->key.data());
      break;
    }
    case SignatureForm::plain: {
      // The plain form needs the whole file in memory, so larger files are refused rather than
      // read.
      auto bytes = read_capped(file, kPlainFormMaxBytes);
      if (!bytes) return fail(bytes.error());
      verified = crypto_sign_verify_detached(signature->signature.data(),
                                             reinterpret_cast<const unsigned char*>(bytes->data()),
                                             bytes->size(), key->key.data());
      break;
    }
  }
  if (verified != 0) return fail("the update signature does not match the downloaded file");

  // An older release's valid signature must not pass for a newer version, so
  // the signed comment has to say which version it is for.
  auto named = signed_version(signature->trusted_comment);
  if (!named) return fail("the update signature names no version, so it could be an older release's");
  // Exact string equality: no version ordering or normalising is applied here.
  if (*named != expected_version) {
    return fail("the update signature is for version " + *named + ", not " + std::string(expected_version));
  }
  // A file token is optional; without one, any download name passes.
  if (auto signed_file = comment_token(signature->trusted_comment, "file:");
      signed_file && *signed_file != download_name) {
    return fail("the update signature is for the file " + *signed_file + ", not " + std::string(download_name));
  }
  return {};
}

}  // namespace drovik
