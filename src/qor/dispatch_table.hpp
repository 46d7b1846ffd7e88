// The dispatch table of BrainClient::next_event: which record the payload of
// each envelope kind is read as. Kinds are compared with the envelope's kind
// byte for byte, in this order; a kind outside the table is Unrecognized.
// Also read by the payload fuzz target, so the two cannot drift apart.
#pragma once

#include <string_view>
#include <tuple>

#include "qor/msg.hpp"

namespace qor {

// One row: the envelope kind and the payload's record type.
template <class Record>
struct DispatchRow {
  using RecordType = Record;
  std::string_view kind;
};

inline constexpr auto DISPATCH_TABLE = std::tuple{
    DispatchRow<OutputEvent>{"output"},
    DispatchRow<Spawned>{"spawned"},
    DispatchRow<ExitEvent>{"exit"},
    DispatchRow<SubscribedReply>{"subscribed"},
    DispatchRow<SizeEvent>{"size"},
    DispatchRow<DisplacedEvent>{"displaced"},
    DispatchRow<ViewerEvictedEvent>{"viewer_evicted"},
    DispatchRow<AppliedEvent>{"applied"},
    DispatchRow<NetStatusReply>{"net-status-reply"},
    DispatchRow<NetDialed>{"net-dialed"},
    DispatchRow<NetStreamOpened>{"net-stream-opened"},
    DispatchRow<NetSent>{"net-sent"},
    DispatchRow<NetStreamsReply>{"net-streams-reply"},
    DispatchRow<SessionsReply>{"sessions-reply"},
    DispatchRow<PairJoinReply>{"pair-joined"},
    DispatchRow<NetStreamData>{"net-stream-data"},
    DispatchRow<NetStreamEof>{"net-stream-eof"},
    DispatchRow<NetPresenceEvent>{"net-presence-event"},
    DispatchRow<ErrorEvent>{"error"},
};

}  // namespace qor
