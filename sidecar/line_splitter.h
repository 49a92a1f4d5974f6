#pragma once
// Cuts a tool's output stream into lines as the bytes arrive. Every byte is
// looked at once, and a line longer than a piece is handed on in pieces, so
// neither the time per byte nor the memory held grows with the line's length.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace drovik {

class LineSplitter {
 public:
  // The longest text handed on at once. A piece ends at a UTF-8 character
  // boundary, so a valid character is never cut in two (such a piece is up to
  // three bytes shorter).
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  // Receives each line (carriage returns and line feeds at its end removed)
  // or piece of a long line; the text is valid only during the call.
  using Emit = std::function<void(std::string_view)>;

  // Hands on every line completed by `bytes`, and every full piece.
  void feed(std::string_view bytes, const Emit& emit);
  // The stream has ended: a last line without a line break is still a line.
  void finish(const Emit& emit);

 private:
  void add(std::string_view segment, bool ends_line, const Emit& emit);
  void end_line(std::string_view line, const Emit& emit);

  std::string pending_;  // the current line's bytes not yet handed on
  bool split_ = false;   // pieces of the current line have been handed on
};

}  // namespace drovik
