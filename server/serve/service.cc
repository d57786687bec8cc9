#include "serve/service.h"

#include <sys/resource.h>

#include <optional>
#include <thread>

#include "cli/output.h"
#include "cli/stop_signals.h"
#include "serve/session.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Every connection needs a descriptor: take all the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// At the limit, new connections wait in the kernel's backlog until a session
// ends. Closing them instead would fail requests that nginx already sent on.
ListenerPolicy listenerPolicy(const ConnectionLimits& limits) {
  return {.maxConnections = limits.maxConnections,
          .atLimit = AtLimit::wait,
          .reportAcceptErrors = true,
          .firstAddressOnly = false};
}

std::expected<void, std::string> serve(const ListenAddress& address, Sequencer* sequencer,
                                       ProofReader& proofs, const ConnectionLimits& limits,
                                       PageFacts pageFacts,
                                       const std::function<void(const ListenAddress&)>& ready,
                                       ServiceCounting* metrics, const Finishing& finishing) {
  raiseDescriptorLimit();
  net::io_context io(1);
  ServiceParts service(io, sequencer, proofs, limits, std::move(pageFacts), metrics);
  Listener listener(
      io, listenerPolicy(limits), [&service](tcp::socket socket, ConnectionSlot slot) {
        std::make_shared<Session>(std::move(socket), std::move(slot), service)->start();
      });
  // On SIGTERM or SIGINT: accept no more, close the idle connections and
  // answer the rest; the context then runs out of work. Caught from before
  // `ready`, which may tell someone to send one.
  net::signal_set signals(io, SIGINT, SIGTERM);
  const auto bound = listener.listen(address);
  if (!bound) return std::unexpected(bound.error());
  if (takeHeldStopSignal()) {
    complain("zatrzymano przed gotowością: sygnał przyszedł w czasie uruchamiania");
    return {};
  }
  releaseStopSignals();
  ready(*bound);
  const auto stop = [&] {
    signals.cancel();
    listener.stop();
    service.stop();
  };
  // While `finishing` runs, the service answers on; the guard keeps the
  // context running until the stop it posts.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> finishingWork;
  std::thread finisher;
  signals.async_wait([&](boost::system::error_code error, int) {
    if (error) return;
    if (!finishing.run) return stop();
    finishingWork.emplace(io.get_executor());
    finisher = std::thread([&] {
      finishing.run();
      net::post(io, [&] {
        stop();
        finishingWork.reset();
      });
    });
    // A second signal: whoever sent it will not wait out the round.
    signals.async_wait([&](boost::system::error_code again, int) {
      if (again || !finishing.cut) return;
      complain("drugi sygnał: zatrzymuję bez dalszego czekania");
      finishing.cut();
    });
  });
  listener.start();
  io.run();
  if (finisher.joinable()) finisher.join();
  service.proofPool().join();
  return {};
}

}  // namespace

std::expected<void, std::string> runService(const ListenAddress& address, Sequencer& sequencer,
                                            ProofReader& proofs, const ConnectionLimits& limits,
                                            PageFacts pageFacts,
                                            const std::function<void(const ListenAddress&)>& ready,
                                            CollectMetrics* metrics, Finishing finishing) {
  return serve(address, &sequencer, proofs, limits, std::move(pageFacts), ready, metrics,
               finishing);
}

std::expected<void, std::string> runReadOnlyService(
    const ListenAddress& address, ProofReader& proofs, const ConnectionLimits& limits,
    PageFacts pageFacts, const std::function<void(const ListenAddress&)>& ready,
    ServiceCounting* metrics) {
  return serve(address, nullptr, proofs, limits, std::move(pageFacts), ready, metrics, {});
}
