/*
 * Drives the minisign tool inside a scratch folder that the Minisign constructor makes and its
 * destructor deletes. make_key must run for a name before sign uses it, since sign reads the
 * secret key file make_key wrote. run_ok bounds each run to 60 seconds and reports failures as
 * gtest expectation failures rather than exceptions.
 */
#include "tests/support/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <fstream>

#include "platform/bounded_runner.h"
#include "tests/support/temp_home.h"

namespace drovik::testing {

namespace fs = std::filesystem;

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  auto child = spawn_process(options);
  // EXPECT rather than ASSERT lets the test go on; every failure path returns an empty string.
  EXPECT_TRUE(child.has_value()) << program << ": " << (child ? "" : child.error());
  if (!child) return {};
  auto output = run_bounded(*child, program, std::chrono::seconds(60));
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error());
  if (!output) return {};
  EXPECT_TRUE(exited_ok(output->wait_status)) << program << ": " << output->stderr_bytes;
  return output->stdout_bytes;
}

std::string base64_encode(const std::string& bytes) {
  // The encoded length counts the NUL that sodium_bin2base64 writes, e.g. 3 bytes give 5, leaving
  // 4 characters after the resize below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(const std::string& text) {
  // Decoded bytes never outnumber their base64 characters, so text.size() bytes is always enough
  // room.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64: " << text;
    return {};
  }
  out.resize(length);
  return out;
}

Minisign::Minisign() {
  (void)sodium_init();
  std::string pattern = (fs::temp_directory_path() / "drovik-minisign-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside pattern, so on success pattern names the created folder; on
  // failure dir_ stays empty.
  dir_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

Minisign::~Minisign() {
  std::error_code error;
  fs::remove_all(dir_, error);
}

fs::path Minisign::write(const std::string& name, const std::string& bytes) {
  fs::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string Minisign::make_key(const std::string& name) {
  fs::path pub = dir_ / (name + ".pub"), key = dir_ / (name + ".key");
  // -W makes the key pair without a password and -f overwrites an existing pair of the same name.
  run_ok("minisign", {"-G", "-W", "-f", "-p", pub.string(), "-s", key.string()});
  return base64_encode(read_file(pub));
}

std::string Minisign::sign(const fs::path& file, const std::string& name, const std::string& trusted_comment,
                           bool legacy) {
  // E.g. file "a.txt", key "k" and legacy give "a.txt.k.legacy.minisig", so legacy and hashed
  // signatures of one file do not overwrite each other.
  fs::path sig = dir_ / (file.filename().string() + "." + name + (legacy ? ".legacy" : "") + ".minisig");
  std::vector<std::string> args = {"-S", "-s", (dir_ / (name + ".key")).string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  // The -l flag goes right after -S.
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_ok("minisign", args);
  return base64_encode(read_file(sig));
}

}  // namespace drovik::testing
