// BrainClientTestAccess: what no library operation lets a test or fuzz
// target do with a client: seed or inspect its sequence state (the
// per-session output form, counters near the u64 max), and make one over a
// channel that the caller feeds in place of the reader thread.
//
// For tests and fuzz targets only; shared by both so that the one friend of
// BrainClient has one definition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "qor/brain.hpp"
#include "qor/channel.hpp"
#include "qor/local_socket.hpp"

namespace qor {

struct BrainClientTestAccess {
  // make: a client whose envelopes come from `rx`. The write half holds no
  // descriptor: next_event never writes. The thread handle is empty: the
  // caller stands in for the reader.
  static BrainClient make(ChannelReceiver<Result<Envelope>> rx) {
    BrainConn::Pump pump(IpcWriteHalf(std::make_shared<const local_socket::OwnedFd>()),
                         std::move(rx), std::thread());
    return BrainClient(BrainConn{std::move(pump)}, std::nullopt, 0);
  }
  static NextSeq& output_seq(BrainClient& c) { return c.output_seq_; }
  static std::unordered_map<std::uint64_t, NextSeq>& output_seqs(BrainClient& c) {
    return c.output_seqs_;
  }
  static std::unordered_map<std::uint64_t, NextSeq>& stream_seqs(BrainClient& c) {
    return c.stream_seqs_;
  }
  static std::optional<NextSeq>& presence_seq(BrainClient& c) { return c.presence_seq_; }
};

}  // namespace qor
