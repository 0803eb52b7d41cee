// The public connections that wait between two requests when the gateway is upgraded in place:
// the running process sends each plain one to the next process, which serves its next request
// as if the connection had always been its own. A connection over TLS cannot go (its keys and
// record numbers live in this process's TLS library) and is closed, as is one of which part of
// a next request was read: its visitor sends that request again on a new connection.
#pragma once

#include <memory>

#include "handover/packet_channel.h"
#include "limits/budget.h"
#include "ports/services.h"
#include "stream/public_connection.h"

namespace gateway {

// Sends the connection to the next process and lets go of this process's copy, marking it
// handed on; false when it cannot go (TLS, an HTTP/2 stream's local pair, a next request begun,
// the channel half full), and the connection is still the caller's.
bool handVisitorOn(PublicConnection& visitor, PacketChannel& next);

// Serves a connection that the previous process handed (a kIdleVisitor packet) from its next
// request on, within the public budget like any accepted one; one that the budget refuses, or
// whose packet is not one, is closed.
void serveHandedVisitor(const std::shared_ptr<const PublicPortServices>& services,
                        ConnectionBudget& budget, const asio::any_io_executor& executor,
                        Packet packet);

}  // namespace gateway
