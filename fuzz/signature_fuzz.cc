// libFuzzer target: the update signature and public key decoders, and the
// trusted comment's version, fed arbitrary base64 and raw text.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/update_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // As it arrives in a manifest: base64 text.
  (void)drovik::decode_signature(raw);
  (void)drovik::decode_public_key(raw);
  // As the decoded .minisig file: encode the input so the line parser sees it.
  if (size < 8192) {
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    if (auto signature = drovik::decode_signature(text)) (void)drovik::signed_version(signature->trusted_comment);
    (void)drovik::decode_public_key(text);
  }
  (void)drovik::signed_version(raw);
  return 0;
}
