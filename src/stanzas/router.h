// Routing of inbound items to handlers by stanza name, and the automatic error reply to
// IQ requests that no handler takes.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "stanzas/records.h"

namespace fleet::stanzas {

// The receiving session as a handler sees it.
class StanzaSender {
 public:
  virtual ~StanzaSender() = default;
  // Serialises the stanza and writes it whole; completes when the connection took all the
  // bytes, or with the connection's error.
  virtual asio::awaitable<Error> send(const OutboundStanza& stanza) = 0;
};

using StanzaHandler =
    std::function<asio::awaitable<void>(std::shared_ptr<StanzaSender>, InboundItem)>;

class StanzaRouter {
 public:
  // Appends a route that accepts items whose name equals `name` in lower case.
  void addRoute(std::string_view name, StanzaHandler handler);

  // Runs the first route that accepts the item; else answers an IQ "get"/"set" with
  // feature-not-implemented; else drops the item.
  asio::awaitable<void> dispatch(std::shared_ptr<StanzaSender> sender, InboundItem item) const;

 private:
  struct Route {
    std::string name;
    StanzaHandler handler;
  };
  std::vector<Route> routes_;
};

// The reply to an unhandled IQ request: type error, from/to exchanged, id, payload and raw
// child kept, error 501 cancel feature-not-implemented.
IqStanza featureNotImplementedReply(IqStanza request);

}  // namespace fleet::stanzas
