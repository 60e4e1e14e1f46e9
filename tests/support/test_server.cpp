/*
 * Runs an HTTP server on a loopback port that answers GET requests from a table of scripted routes
 * and records what was asked. The constructor installs one handler for every path, binds, and
 * starts a thread that listens. Tests change routes and read counters from their own threads while
 * pool threads serve, so one mutex guards the table and the records. The destructor first releases
 * stalled bodies, then stops the server and joins the thread.
 */
#include "test_server.h"

#include <httplib.h>

#include <set>

namespace norv::test {

struct TestServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::map<std::string, int> counts;
  std::vector<std::string> log;
  std::set<int> peers;  // client ports seen: one per connection
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenReturned{false};
};

TestServer::TestServer(int port) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // High enough that a client reusing its connection is not cut off by the server, which would
  // raise connections().
  s.set_keep_alive_max_count(1000);
  // Short, so that stopping the server does not wait for idle client connections.
  s.set_keep_alive_timeout(1);
  // A delayed or stalled request holds its thread, so at most 16 are served at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    int now = ++inFlight_;
    int seen = maxInFlight_;
    // A failed exchange reloads seen: with now 3, a rival's 2 means another try, a rival's 4 ends
    // the loop.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    Route route;
    bool found = false;
    {
      std::lock_guard lock(impl_->mutex);
      // Counted before the lookup, so requests answered 404 count too.
      impl_->counts[req.path]++;
      impl_->log.push_back(req.path);
      impl_->peers.insert(req.remote_port);
      auto it = impl_->routes.find(req.path);
      if (it != impl_->routes.end()) {
        // Copied so that the hook and the delay run without the mutex; the hook may itself call
        // set().
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      --inFlight_;
      return;
    }
    if (route.before) route.before();
    if (route.delay.count() > 0) std::this_thread::sleep_for(route.delay);
    res.status = route.status;
    if (!route.location.empty()) res.set_header("Location", route.location);
    if (route.cutAfter != std::string::npos || route.stallMidBody) {
      // Shared with the provider, which runs after this handler has returned and its route is
      // gone.
      auto body = std::make_shared<std::string>(route.body);
      // A stall wins over cutAfter. For 10 bytes, a stall sends 5 and a cutAfter of 20 is capped
      // at 10.
      std::size_t limit = route.stallMidBody ? body->size() / 2 : std::min(route.cutAfter, body->size());
      bool stall = route.stallMidBody;
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body, limit, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < limit) {
                                   sink.write(body->data() + offset, limit - offset);
                                   return true;
                                 }
                                 if (stall) {
                                   while (!impl_->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                                 return false;  // drop the connection short of the announced length
                               });
    } else {
      res.set_content(route.body, "application/octet-stream");
    }
    --inFlight_;
  });
  if (port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1:" + std::to_string(port));
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    // Also reached when listening fails at once, which ends the destructor's wait.
    impl_->listenReturned = true;
  });
}

TestServer::~TestServer() {
  // Set before stop(), since join() would otherwise wait on a stalled body's loop.
  impl_->stopping = true;
  // A stop before the listening loop runs is lost (the server is not running yet), and the thread
  // would then serve forever: a test that ends at once, such as a skipped one, would hang.
  while (!impl_->server.is_running() && !impl_->listenReturned)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestServer::set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  // Requests already being answered keep their copy of the old route.
  impl_->routes[path] = std::move(route);
}

void TestServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

int TestServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

int TestServer::totalRequests() const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  for (const auto& [_, c] : impl_->counts) n += c;
  return n;
}

std::vector<std::string> TestServer::requestLog() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->peers.size());
}

void TestServer::resetCounters() {
  std::lock_guard lock(impl_->mutex);
  impl_->counts.clear();
  impl_->log.clear();
  impl_->peers.clear();
  maxInFlight_ = 0;
}

}  // namespace norv::test
