// The accounting of job slots, uploads and connections, and which connection gives way when
// connections run short.

#include "transport.hpp"

namespace nightweave_core::agent_server::transport {

bool Transport::try_take_slot() {
  if (jobs_.load() >= limits_.max_jobs_in_flight) return false;
  jobs_.fetch_add(1);
  return true;
}

void Transport::give_back_slot() { jobs_.fetch_sub(1); }

bool Transport::try_start_upload() {
  if (uploads_ >= limits_.max_uploads) return false;
  ++uploads_;
  return true;
}

void Transport::end_upload() { --uploads_; }

void Transport::connection_closed() { --open_connections_; }

bool Transport::displace_one() {
  std::shared_ptr<Session> idle;
  std::shared_ptr<Session> stale;
  const auto stale_before = Clock::now() - kStaleHead;
  for (const auto& weak : sessions_) {
    auto s = weak.lock();
    if (!s) continue;
    if (s->phase() == Session::Phase::idle) {
      if (!idle || s->waiting_since() < idle->waiting_since()) idle = s;
    } else if (s->phase() == Session::Phase::head && s->waiting_since() < stale_before) {
      if (!stale || s->waiting_since() < stale->waiting_since()) stale = s;
    }
  }
  auto chosen = idle ? idle : stale;
  if (!chosen) return false;
  chosen->close();
  return true;
}

}  // namespace nightweave_core::agent_server::transport
