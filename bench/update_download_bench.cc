// Download throughput of the update facility: a 100 MiB release from the
// development service, streamed to disk with a progress event per piece
// (serialised as the page transport does) and then checked against its
// signature. The baseline is `curl -o` of the same file from the same service,
// timed in the same run, rounds interleaved.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "platform/process.h"
#include "service/updater.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = std::size_t{100} << 20;
constexpr int kRounds = 5;

// Adds the cost of serialising each event the way the page transport frames it: a "c", "i", "d"
// object dumped and appended to a comma-separated batch. Only a count of events is kept.
class SerialisingChannel : public drovik::EventChannel {
 public:
  bool send(drovik::OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    drovik::OrderedJson wire = {{"c", 1}, {"i", events_}, {"d", std::move(message)}};
    if (!batch_.empty()) batch_ += ',';
    batch_ += wire.dump();
    // Past 1 MiB the batch is dropped, which bounds memory while every event still pays for its
    // dump and append.
    if (batch_.size() > (1u << 20)) batch_.clear();
    ++events_;
    return true;
  }
  void end(std::optional<drovik::OrderedJson>) override {}
  long events() const { return events_; }

 private:
  std::mutex mutex_;
  std::string batch_;
  long events_ = 0;
};

// Takes the vector by value so that sorting leaves the caller's copy unchanged. The middle element
// is taken; for the 5 rounds here that is index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const char* bin = std::getenv("DROVIK_BIN_DIR");
  if (!bin) {
    std::cerr << "set DROVIK_BIN_DIR to the build's bin folder\n";
    return 2;
  }
  // The artifact and the scratch files are written to the current directory.
  fs::path scratch = fs::current_path();
  fs::path artifact = scratch / "drovik-desktop_2.1.6_amd64.AppImage";
  {
    std::ofstream out(artifact, std::ios::binary);
    std::vector<char> block(1 << 20);
    // A fixed filler pattern, the same on every run.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t n = 0; n < kBytes; n += block.size()) {
      // The first byte holds the block's MiB index, so for n = 5 MiB it is 5, and the 100 blocks
      // differ.
      block[0] = static_cast<char>(n >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  drovik::SpawnOptions options;
  options.program = fs::path(bin) / "drovik-devkit-service";
  options.args = {"--update-artifact", artifact.string()};
  options.pipe_stderr = false;
  auto service = drovik::spawn_process(options);
  if (!service) {
    std::cerr << "cannot start the service: " << service.error() << "\n";
    return 1;
  }
  std::string text;
  char buffer[4096];
  // Collects the service's stdout until the token line appears, or stops early at end of file or
  // on a read error.
  while (text.find("DROVIK_DEVKIT_TOKEN=") == std::string::npos) {
    ssize_t got = ::read(service->stdout_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Returns the text after "KEY=" up to the next newline, or an empty string when the key is
  // absent. When no newline follows, npos minus at is clamped by substr and the rest of the text
  // is taken.
  auto value = [&](const std::string& key) {
    auto at = text.find(key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
  };

  drovik::UpdaterConfig config;
  config.manifest_url = value("DROVIK_UPDATE_MANIFEST");
  config.public_key = value("DROVIK_UPDATE_PUBKEY");
  config.running_version = "2.1.5";
  fs::path image = scratch / "Drovik.AppImage";
  std::ofstream(image) << "old";
  drovik::Installation installation{drovik::InstallKind::appimage, image, image, ""};
  // The curl baseline fetches the same file straight from the service's files path.
  std::string url = value("DROVIK_API_URL") + "/updater/files/" + artifact.filename().string();

  std::vector<double> facility, curl;
  long events = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new Updater each round, so every round checks, downloads and closes its own offer.
    drovik::Updater updater(config, installation);
    auto offer = updater.check();
    if (!offer || !offer->is_object()) {
      std::cerr << "no offer: " << (offer ? offer->dump() : offer.error()) << "\n";
      return 1;
    }
    auto channel = std::make_shared<SerialisingChannel>();
    // Only the download is timed. The check is excluded, and the signature check runs inside
    // download.
    auto start = Clock::now();
    auto done = updater.download((*offer)["id"], channel, std::chrono::minutes(10));
    facility.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!done) {
      std::cerr << "download failed: " << done.error() << "\n";
      return 1;
    }
    events = channel->events();
    updater.close((*offer)["id"]);

    fs::path copy = scratch / "curl.out";
    start = Clock::now();
    // The curl timing includes fork and exec. 127 is the exit code when curl cannot be started.
    pid_t pid = ::fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-o", copy.c_str(), url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    curl.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Removed so that each round writes a fresh file.
    fs::remove(copy);
  }
  ::kill(service->pid, SIGTERM);
  ::waitpid(service->pid, nullptr, 0);

  double mib = static_cast<double>(kBytes) / (1 << 20);
  double ours = median(facility), theirs = median(curl);
  std::printf("%-44s %10s %12s\n", "100 MiB update download (median of 5)", "seconds", "MiB/s");
  std::printf("%-44s %10.3f %12.1f\n", "facility: download, events, signature check", ours, mib / ours);
  std::printf("%-44s %10.3f %12.1f\n", "curl -o (baseline)", theirs, mib / theirs);
  std::printf("progress events per download: %ld\n", events);
  // theirs / ours is the facility's throughput over curl's. For example, curl at 1.0 s and the
  // facility at 1.25 s give 0.80x.
  std::printf("throughput ratio to curl: %.2fx (target >= 0.8x)\n", theirs / ours);
  return 0;
}
