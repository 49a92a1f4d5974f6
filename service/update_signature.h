#pragma once
// Minisign signatures of update downloads, checked with libsodium against the
// public key built into the executable.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace drovik {

inline constexpr std::size_t kSignatureTextMaxBytes = 16384;

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureForm { plain, prehashed };  // "Ed": the file itself; "ED": its BLAKE2b-512

struct UpdateSignature {
  SignatureForm form = SignatureForm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The public key in its base64 form (base64 of the two-line .pub file).
Result<UpdatePublicKey> decode_public_key(std::string_view base64_text);
// The manifest's `signature`: base64 of the whole .minisig file.
Result<UpdateSignature> decode_signature(std::string_view base64_text);
// The key id as minisign prints it (hex, most significant byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);
// The value of the first `key:value` token of a trusted comment (tokens are
// separated by tabs or spaces), if any; `key` includes the colon.
std::optional<std::string> comment_token(std::string_view trusted_comment, std::string_view key);
// The `version:X` a trusted comment names, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

using FileDigest = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 of a file taken while it is written, so the prehashed form
// needs no second pass over a large download.
class DownloadDigest {
 public:
  DownloadDigest();
  DownloadDigest(const DownloadDigest&) = delete;
  DownloadDigest& operator=(const DownloadDigest&) = delete;
  ~DownloadDigest();
  void update(std::string_view bytes);
  FileDigest finish();

 private:
  struct State;
  State* state_;
};

// Checks the download at `file` against the signature text, the public key
// text, the version the manifest offers and the name of the file it was
// downloaded as (the last segment of its address): key id, the signature over
// the trusted comment, the signature over the file (read in pieces for the
// prehashed form, unless `file_digest` gives its BLAKE2b-512 already), that the
// trusted comment names `expected_version` (a comment without a version is
// refused: any older release's signature would pass), and that a file it names
// is `download_name`.
Status verify_update(const std::filesystem::path& file, std::string_view signature_text,
                     std::string_view public_key_text, std::string_view expected_version,
                     std::string_view download_name, const std::optional<FileDigest>& file_digest = std::nullopt);

// The last segment of a download address's path, without query or fragment.
std::string download_file_name(std::string_view url);

}  // namespace drovik
