// The stanza router: handlers by stanza name, and the feature-not-implemented reply to IQ
// requests that no handler takes.
#include "stanzas/router.h"

#include <cctype>
#include <utility>
#include <variant>

#include "common/stats.h"

namespace fleet::stanzas {

void StanzaRouter::addRoute(std::string_view name, StanzaHandler handler) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  routes_.push_back(Route{std::move(lower), std::move(handler)});
}

asio::awaitable<void> StanzaRouter::dispatch(std::shared_ptr<StanzaSender> sender,
                                             InboundItem item) const {
  // Items other than stanzas have no name, and no route takes them.
  const std::string_view name = itemName(item);
  if (!name.empty()) {
    for (const Route& route : routes_) {
      if (route.name != name) continue;
      if (route.handler) co_await route.handler(std::move(sender), std::move(item));
      co_return;
    }
  }

  auto* iq = std::get_if<IqStanza>(&item);
  if (iq == nullptr || !sender) co_return;
  if (iq->attrs.type != "get" && iq->attrs.type != "set") co_return;
  // The reply is built in place from the request, which this task owns; a failed send is
  // not reported.
  const OutboundStanza reply(featureNotImplementedReply(std::move(*iq)));
  if (!co_await sender->send(reply)) stats::count(stats::Event::IqErrorsSent);
}

IqStanza featureNotImplementedReply(IqStanza request) {
  request.attrs.type = "error";
  std::swap(request.attrs.from, request.attrs.to);
  request.attrs.lang.clear();
  request.error = StanzaError{501, "cancel", "feature-not-implemented", {}};
  return request;
}

}  // namespace fleet::stanzas
