// The accounting of job slots, uploads and connections, and the fairness rules: what one client
// address may hold, and which connection gives way when connections run short. Beyond its share
// an address makes room only from its own connections, never from another address's.

#include "transport.hpp"

namespace nightweave_core::agent_server::transport {

bool Transport::try_take_slot() {
  if (jobs_.load() >= limits_.max_jobs_in_flight) return false;
  jobs_.fetch_add(1);
  return true;
}

void Transport::give_back_slot() { jobs_.fetch_sub(1); }

// The peer's entry exists while it has a connection open: a connection ends its upload before
// it is counted closed (Session::close).
bool Transport::try_start_upload(const net::ip::address& peer) {
  Share& share = shares_.at(peer);
  if (uploads_ >= limits_.max_uploads || share.uploads >= limits_.max_uploads_per_address) return false;
  ++uploads_;
  ++share.uploads;
  return true;
}

void Transport::end_upload(const net::ip::address& peer) {
  --uploads_;
  --shares_.at(peer).uploads;
}

bool Transport::admit_connection(const net::ip::address& peer) {
  // Looked up without adding: a refused newcomer's address leaves no entry behind.
  const auto held = shares_.find(peer);
  if (held != shares_.end() && held->second.connections >= limits_.max_connections_per_address) {
    if (!displace_one(&peer)) return false;
  } else if (open_connections_ >= limits_.max_connections && !displace_one(nullptr)) {
    return false;
  }
  ++open_connections_;
  ++shares_[peer].connections;
  return true;
}

void Transport::connection_closed(const net::ip::address& peer) {
  --open_connections_;
  auto it = shares_.find(peer);
  if (it != shares_.end() && --it->second.connections == 0) shares_.erase(it);
}

bool Transport::displace_one(const net::ip::address* peer) {
  // Waiting for a request and lingering after an answer are alike: nothing is asked of the node.
  // Among all addresses, the one holding the most connections gives way first, so a client with
  // a few (the scheduler) keeps them while a crowd's newcomers displace the crowd.
  struct Rank {
    std::size_t holder = 0;  // the connections of the candidate's address
    bool stale_head = false;
    Clock::time_point since;
    bool before(const Rank& other) const {
      if (holder != other.holder) return holder > other.holder;
      if (stale_head != other.stale_head) return !stale_head;
      return since < other.since;
    }
  };
  std::shared_ptr<Session> chosen;
  Rank best;
  const auto stale_before = Clock::now() - kStaleHead;
  for (const auto& weak : sessions_) {
    auto s = weak.lock();
    if (!s || (peer != nullptr && s->peer() != *peer)) continue;
    const bool waiting = s->phase() == Session::Phase::idle || s->phase() == Session::Phase::lingering;
    const bool stale_head = s->phase() == Session::Phase::head && s->waiting_since() < stale_before;
    if (!waiting && !stale_head) continue;
    const Rank rank{shares_.at(s->peer()).connections, stale_head, s->waiting_since()};
    if (!chosen || rank.before(best)) {
      chosen = s;
      best = rank;
    }
  }
  if (!chosen) return false;
  chosen->close();
  return true;
}

}  // namespace nightweave_core::agent_server::transport
