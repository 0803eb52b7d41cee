#include "common/name_lookup.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <system_error>
#include <thread>

using asio::ip::tcp;

struct NameLookup::Shared {
  std::mutex mutex;
  Deliver deliver;  // empty once delivered or abandoned
};

namespace {

// Resolvers need a context to be built on, though a blocking lookup never runs it. This one
// is never destroyed, so a thread still inside a lookup when the program ends stays harmless.
asio::io_context& lookupContext() {
  static asio::io_context* context = new asio::io_context(1);
  return *context;
}

LookupAnswer lookUp(const std::string& host, const std::string& service) {
  LookupAnswer answer;
  tcp::resolver resolver(lookupContext());
  const tcp::resolver::results_type results =
      resolver.resolve(host, service, tcp::resolver::flags(), answer.error);
  for (const auto& entry : results) answer.endpoints.push_back(entry.endpoint());
  return answer;
}

}  // namespace

NameLookup::NameLookup(asio::any_io_executor executor, std::string host, std::string service,
                       Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  // Whatever refers to the caller's side (its executor, its state) lives only inside the
  // delivery, which either runs under the lock or is dropped by abandon().
  shared_->deliver = [executor, onAnswer = std::move(deliver)](LookupAnswer answer) mutable {
    asio::post(executor, [onAnswer = std::move(onAnswer), answer = std::move(answer)]() mutable {
      onAnswer(std::move(answer));
    });
  };
  auto run = [shared = shared_, host = std::move(host), service = std::move(service)] {
    LookupAnswer answer = lookUp(host, service);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->deliver) return;
    Deliver delivery = std::move(shared->deliver);
    shared->deliver = nullptr;
    delivery(std::move(answer));
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& failed) {
    // No thread to be had (a process limit): the lookup fails at once, as the platform's would.
    LookupAnswer answer;
    answer.error = failed.code();
    Deliver delivery = std::move(shared_->deliver);
    shared_->deliver = nullptr;
    delivery(std::move(answer));
  }
}

NameLookup::~NameLookup() { abandon(); }

void NameLookup::abandon() {
  Deliver dropped;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    dropped = std::move(shared_->deliver);
    shared_->deliver = nullptr;
  }
}
