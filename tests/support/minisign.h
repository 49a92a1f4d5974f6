#pragma once
// Key pairs and signatures made with the real minisign tool in a scratch folder.
#include <filesystem>
#include <string>
#include <vector>

namespace drovik::testing {

class Minisign {
 public:
  Minisign();
  ~Minisign();
  Minisign(const Minisign&) = delete;
  Minisign& operator=(const Minisign&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Makes key pair `name` (no password); returns the public key in its base64 form.
  std::string make_key(const std::string& name);
  // Signs `file` with key `name`; `legacy` signs the file itself rather than its hash.
  // Returns the base64 of the whole .minisig file.
  std::string sign(const std::filesystem::path& file, const std::string& name, const std::string& trusted_comment,
                   bool legacy = false);
  std::filesystem::path write(const std::string& name, const std::string& bytes);

 private:
  std::filesystem::path dir_;
};

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);
// Runs a program with arguments and fails the test unless it exits 0; returns stdout.
std::string run_ok(const std::string& program, const std::vector<std::string>& args);

}  // namespace drovik::testing
