// The accounting of job slots, uploads and connections, and the fairness rules: what one client
// address may hold, and which connection or upload gives way when they run short. Beyond its share
// an address makes room only from its own connections, never from another address's. At the full
// cap a connection gives way only from an address that holds more than the newcomer's will hold
// with it, whatever it is doing but running a job, so a client with a few connections keeps them
// against any crowd of addresses that each hold more; failing that, the newcomer's own address's
// waiting connection or stale head gives way. A stalled upload gives way by the same rule.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tf/diag.hpp"
#include "tf/platform/system_facts.hpp"
#include "transport.hpp"

namespace nightweave_core::agent_server::transport {
namespace {

// How much a connection is worth keeping, least first. A connection whose job runs (or whose
// job's answer is being written) has none: it never gives way.
enum class Use {
  waiting,     // waiting for a request, or lingering after a refusal: nothing is asked of the node
  stale_head,  // a head arriving for over kStaleHead: a live client sends its head at once
  fresh_head,
  upload,     // a run body arriving
  answering,  // an answer other than a job's being written
};

std::optional<Use> use_of(const Session& s, Clock::time_point stale_before) {
  switch (s.phase()) {
    case Session::Phase::idle:
    case Session::Phase::lingering: return Use::waiting;
    case Session::Phase::head: return s.waiting_since() < stale_before ? Use::stale_head : Use::fresh_head;
    case Session::Phase::body: return Use::upload;
    case Session::Phase::answering: return Use::answering;
    case Session::Phase::job:
    case Session::Phase::closed: break;
  }
  return std::nullopt;
}

// Since when a connection has been of its use: an upload by its last progress, any other by the
// time it began waiting or its head's first byte.
Clock::time_point since(const Session& s, Use use) {
  return use == Use::upload ? s.body_progress_at() : s.waiting_since();
}

// Who gives way first: the address holding the most, then the least useful connection, then the
// one that has been so the longest.
struct Rank {
  std::size_t holder = 0;  // what the candidate's address holds
  Use use = Use::waiting;
  Clock::time_point since;
  bool before(const Rank& other) const {
    if (holder != other.holder) return holder > other.holder;
    if (use != other.use) return use < other.use;
    return since < other.since;
  }
};

// Closes the connection that gives way first among those `rank_of` ranks (a candidate gets a
// rank, any other none); false when there is none.
template <typename RankOf>
bool close_first_to_give_way(const std::vector<std::weak_ptr<Session>>& sessions, RankOf rank_of) {
  std::shared_ptr<Session> chosen;
  Rank best;
  for (const auto& weak : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    const std::optional<Rank> rank = rank_of(*s);
    if (rank && (!chosen || rank->before(best))) {
      chosen = std::move(s);
      best = *rank;
    }
  }
  if (!chosen) return false;
  chosen->close();
  return true;
}

}  // namespace

void Transport::fit_cap_to_descriptors() {
  connection_cap_ = limits_.max_connections;
  const auto allowed = tf::platform::descriptor_limit();
  const auto held = tf::platform::open_descriptor_count();
  if (!allowed || !held) return;
  const std::size_t kept = limits_.max_jobs_in_flight * limits_.descriptors_per_job + 1;
  const std::size_t room = *allowed > *held + kept ? *allowed - *held - kept : 0;
  if (room >= connection_cap_) return;
  connection_cap_ = std::max<std::size_t>(room, 1);
  tf::diag::log("agent server: {} descriptors allowed, {} held, {} kept for {} job slots: at most {} connections",
                *allowed, *held, kept, limits_.max_jobs_in_flight, connection_cap_);
}

bool Transport::try_take_slot() {
  if (jobs_.load() >= limits_.max_jobs_in_flight) return false;
  jobs_.fetch_add(1);
  return true;
}

void Transport::give_back_slot() { jobs_.fetch_sub(1); }

// The peer's entry exists while it has a connection open: a connection ends its upload before
// it is counted closed (Session::close). The upload that gives way belongs to another address
// (one that holds more than this one will), so the entry stays.
bool Transport::try_start_upload(const net::ip::address& peer) {
  Share& share = shares_.at(peer);
  if (share.uploads >= limits_.max_uploads_per_address) return false;
  if (uploads_ >= limits_.max_uploads && !displace_stalled_upload(share.uploads)) return false;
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
  const std::size_t holds = held == shares_.end() ? 0 : held->second.connections;
  if (holds >= limits_.max_connections_per_address) {
    if (!displace_own(peer)) return false;
  } else if (open_connections_ >= connection_cap_ && !give_way_at_cap(holds) && (holds == 0 || !displace_own(peer))) {
    // Nobody holds more: the newcomer may still take the place of its own address's connection
    // that asks nothing of the node, as beyond its share.
    return false;
  }
  // The entry first: when it cannot be made, nothing has been counted.
  ++shares_[peer].connections;
  ++open_connections_;
  return true;
}

void Transport::connection_closed(const net::ip::address& peer) {
  --open_connections_;
  auto it = shares_.find(peer);
  if (it != shares_.end() && --it->second.connections == 0) shares_.erase(it);
}

bool Transport::displace_own(const net::ip::address& peer) {
  // Within its own share an address trades only connections that ask nothing of the node.
  const auto stale_before = Clock::now() - kStaleHead;
  return close_first_to_give_way(sessions_, [&](const Session& s) -> std::optional<Rank> {
    if (s.peer() != peer) return std::nullopt;
    const auto use = use_of(s, stale_before);
    if (!use || *use > Use::stale_head) return std::nullopt;
    return Rank{0, *use, since(s, *use)};
  });
}

bool Transport::give_way_at_cap(std::size_t newcomer_holds) {
  const auto stale_before = Clock::now() - kStaleHead;
  return close_first_to_give_way(sessions_, [&](const Session& s) -> std::optional<Rank> {
    // A closed connection may outlive its close (a job whose caller left still runs on it) after
    // its address's entry went with the address's last connection: it is no candidate.
    const auto use = use_of(s, stale_before);
    if (!use) return std::nullopt;
    const std::size_t holder = shares_.at(s.peer()).connections;
    // After the exchange the address that gave way still holds no fewer than the newcomer's.
    if (holder <= newcomer_holds + 1) return std::nullopt;
    return Rank{holder, *use, since(s, *use)};
  });
}

bool Transport::displace_stalled_upload(std::size_t newcomer_uploads) {
  const auto stalled_before = Clock::now() - kStalledUpload;
  return close_first_to_give_way(sessions_, [&](const Session& s) -> std::optional<Rank> {
    if (!s.uploading() || s.body_progress_at() >= stalled_before) return std::nullopt;
    const std::size_t holder = shares_.at(s.peer()).uploads;
    if (holder <= newcomer_uploads + 1) return std::nullopt;
    return Rank{holder, Use::upload, s.body_progress_at()};
  });
}

}  // namespace nightweave_core::agent_server::transport
