#pragma once
// norv-release's standard output through the platform's console.
#include <streambuf>

namespace norv::releasetool {

// Standard output through the platform's console: UTF-8 paths show as themselves in a Windows
// console window, and are written as UTF-8 bytes when redirected. The console takes whole lines
// (a line end inside a text it writes would be escaped), so the buffer hands over each finished
// line and keeps an unfinished one until it is finished or the stream ends (or the buffer is full:
// a longer line goes in pieces, each ending on a whole UTF-8 character).
class ConsoleBuf final : public std::streambuf {
 public:
  ConsoleBuf() { setp(buffer_, buffer_ + sizeof buffer_); }
  ~ConsoleBuf() override { handOver(Rest::all); }
  ConsoleBuf(const ConsoleBuf&) = delete;
  ConsoleBuf& operator=(const ConsoleBuf&) = delete;

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  // What becomes of the text after the last line end.
  enum class Rest { kept, wholeCharacters, all };

  // Writes every finished line, and the rest as asked.
  void handOver(Rest what);

  char buffer_[4096];
};

}  // namespace norv::releasetool
