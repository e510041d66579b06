// Event intake bench target: the dispatcher object serving on 127.0.0.1 with one fake slot
// listener beside it, so that bench/intake.sh can drive POST /wakeup without a relay, a forge or
// real slots. Prints "listening on 127.0.0.1:<port>" once ready and serves until SIGINT/SIGTERM.
//
//   intake_driver [--port N]      (0 or absent: a free port)
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: intake_driver [--port N]\n";
      return 2;
    }
  }

  // Signals are taken by sigwait below, never by a serving thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // A slot listener that is always healthy and accepts everything.
  httplib::Server slot;
  slot.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"slot":"varno-slot-1"})", "application/json");
  });
  slot.Post("/wakeup", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  int slotPort = slot.bind_to_any_port("127.0.0.1");
  std::thread slotThread([&] { slot.listen_after_bind(); });
  for (int i = 0; i < 1000 && !slot.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  using namespace varno;
  dispatcher::Deps deps;
  deps.logger = log::Logger([](std::string_view) {});  // intake of plain comments logs nothing
  auto d = dispatcher::NewDispatcher(
      "owner/repo", "http://127.0.0.1:0", "http://127.0.0.1:1",
      /*matrixBotToken=*/"", {{"varno-slot-1", "http://127.0.0.1:" + std::to_string(slotPort), ""}},
      std::make_shared<dispatcher::HTTPCommenter>("http://127.0.0.1:1", "",
                                                  net::HttpClient(std::chrono::seconds(10))),
      /*stateFile=*/"", std::move(deps));
  auto bound = d->start("127.0.0.1", port);
  if (!bound) {
    std::cerr << "intake_driver: " << bound.error().message() << "\n";
    slot.stop();
    slotThread.join();
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << *bound << std::endl;

  int sig = 0;
  sigwait(&sigs, &sig);
  d->stop();
  slot.stop();
  slotThread.join();
  return 0;
}
