/*
 * Checks the event's kind, actor and subject before scanning its recipients, then queues the
 * message id with the reader's actor id.
 */
#include "server/delivered.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "store/delivery.hpp"

namespace kiv::server {

void noteDelivered(store::Store& store, const store::Caller& reader, const FeedEvent& event) {
  const store::Event& e = event.event;
  if (e.Kind != "msg.new" || e.Actor == reader.Name || !e.Subject.starts_with("msg:")) return;
  bool addressed = std::any_of(e.Recipients.begin(), e.Recipients.end(),
                               [&](const std::string& to) { return to == "*" || to == reader.Name; });
  if (!addressed) return;
  // "msg:42" queues id 42; a tail that parseInt gives no value for is skipped silently.
  if (auto id = parseInt(e.Subject.substr(4))) store.deliveryQueue().Add(*id, reader.ActorID);
}

}  // namespace kiv::server
