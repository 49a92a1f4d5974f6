#include "sidecar/line_splitter.h"

#include <cstring>

namespace drovik {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// How much of `text` (longer than a piece) the next piece takes: a full
// piece, less the start of a character that the cut would split.
std::size_t piece_length(std::string_view text) {
  std::size_t cut = LineSplitter::kMaxPiece;
  if (!is_continuation(static_cast<unsigned char>(text[cut]))) return cut;
  for (std::size_t back = 1; back <= 3; ++back) {
    auto c = static_cast<unsigned char>(text[cut - back]);
    if (is_continuation(c)) continue;
    return sequence_length(c) > back ? cut - back : cut;
  }
  return cut;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (!found) {
      add(bytes, false, emit);
      return;
    }
    auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    add(bytes.substr(0, newline), true, emit);
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!pending_.empty()) end_line(pending_, emit);
  pending_.clear();
  split_ = false;
}

void LineSplitter::add(std::string_view segment, bool ends_line, const Emit& emit) {
  // While more than a piece of this line is known, hand on its first piece.
  // A piece is cut only once a byte past it has arrived, so a line of
  // exactly one piece stays whole.
  while (pending_.size() + segment.size() > kMaxPiece) {
    if (pending_.empty()) {
      std::size_t cut = piece_length(segment);
      emit(segment.substr(0, cut));
      segment.remove_prefix(cut);
    } else {
      std::size_t fill = kMaxPiece + 1 - pending_.size();
      pending_.append(segment.substr(0, fill));
      segment.remove_prefix(fill);
      std::size_t cut = piece_length(pending_);
      emit(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);  // a few bytes at most
    }
    split_ = true;
  }
  if (!ends_line) {
    pending_.append(segment);
    return;
  }
  if (pending_.empty()) {
    end_line(segment, emit);
  } else {
    pending_.append(segment);
    end_line(pending_, emit);
    pending_.clear();
  }
  split_ = false;
}

void LineSplitter::end_line(std::string_view line, const Emit& emit) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The carriage returns ending a long line may be all that is left of it.
  if (line.empty() && split_) return;
  emit(line);
}

}  // namespace drovik
