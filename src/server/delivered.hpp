#pragma once
// Handing a reader an event that names a message addressed to it delivers that message.
#include "server/feed.hpp"
#include "store/store.hpp"

namespace kiv::server {

// Queues the delivery of the message of a "msg.new" handed to the reader, when the message is
// addressed to it (by name or to everybody) and not its own; other events are passed over.
void noteDelivered(store::Store& store, const store::Caller& reader, const FeedEvent& event);

}  // namespace kiv::server
