#include "updater/progress.h"

#include <cstdio>

namespace norv::updater {

ProgressLine::ProgressLine(platform::Console& console) : console_(console), enabled_(console.isTerminal()) {}

void ProgressLine::show(const std::string& text, bool force) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - last_ < std::chrono::milliseconds(150)) return;
  last_ = now;
  std::string line = "\r" + text;
  if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ');
  console_.write(line);
  shown_ = text.size();
}

void ProgressLine::clear() {
  if (!enabled_ || shown_ == 0) return;
  // Built in place: GCC 12 at -O3 (the Windows release build) misreports the concatenated form
  // under -Wrestrict.
  std::string blank(shown_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  console_.write(blank);
  shown_ = 0;
}

std::string formatBytes(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return buf;
}

}  // namespace norv::updater
