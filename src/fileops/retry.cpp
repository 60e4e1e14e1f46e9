/*
 * Repeats a rename, remove or open after a pause for as long as it fails with a sharing violation
 * and attempts remain. The public wrappers share one loop and differ in the operation, the delay
 * limit and whether an absent path is a success. isSharingViolation decides whether the loop goes
 * on.
 */
#include "fileops/retry.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace norv::fileops {
namespace {

using namespace std::chrono_literals;

// Only text is lowered, so phrase has to be passed in lower case.
bool containsFolded(std::string_view text, std::string_view phrase) {
  auto it = std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  return it != text.end();
}

// The shared loop. op() performs one attempt; the result type is Status or Result<File>.
template <class Op>
auto retryLoop(platform::Env& env, std::int64_t attempts, nanoseconds delay, nanoseconds limit, bool absentIsSuccess,
               Op op) -> decltype(op()) {
  std::optional<Error> last;
  while (attempts > 0) {
    auto r = op();
    if (r) return r;
    // A default-constructed Status is a success; retryRemove is the one wrapper that asks for
    // this.
    if (absentIsSuccess && r.error().kind == ErrorKind::notFound) return decltype(op()){};
    if (!isSharingViolation(&r.error())) return r;
    env.sleep(delay);
    --attempts;
    // The test comes before the doubling, so the delay can pass the limit: with 1 s, 800 ms
    // becomes 1600 ms and stays there.
    if (delay < limit) delay *= 2;
    last = r.error();
  }
  // last is empty only when the loop body never ran, that is for a zero or negative attempt count.
  if (!last) return fail("no attempt made (attempt count " + std::to_string(attempts) + ")");
  return fail(*last);
}

}  // namespace

bool isSharingViolation(const Error* error) {
  if (!error) return false;
  if (error->kind == ErrorKind::sharingViolation) return true;
  return containsFolded(error->message, "being used by another process") ||
         containsFolded(error->message, "cannot access the file");
}

Status retryRename(platform::Env& env, const std::string& from, const std::string& to, std::int64_t attempts,
                   nanoseconds firstDelay) {
  return retryLoop(env, attempts, firstDelay, 1s, false, [&] { return env.fs.rename(from, to); });
}

Status retryRemove(platform::Env& env, const std::string& path, std::int64_t attempts, nanoseconds firstDelay) {
  return retryLoop(env, attempts, firstDelay, 1s, true, [&] { return env.fs.remove(path); });
}

Result<platform::File> openWithRetry(platform::Env& env, const std::string& path, std::int64_t attempts,
                                     nanoseconds firstDelay) {
  return retryLoop(env, attempts, firstDelay, 500ms, false, [&] { return env.fs.openRead(path); });
}

}  // namespace norv::fileops
