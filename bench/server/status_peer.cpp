// The peer for the control-API benchmark: the same HTTP library answering a
// fixed status-sized JSON reply with nothing behind it. The ratio against it
// is the cost of our own status handler, routing and checks.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  std::string body(1000, 'x');
  body = "{\"pad\":\"" + body + "\"}\n";
  httplib::Server svr;
  svr.set_keep_alive_max_count(10000);
  svr.set_tcp_nodelay(true);
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  return svr.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
