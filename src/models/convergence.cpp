/*
 * Brings the installed models in line with the host's recommendation at launch. It probes the
 * host, lists what the runtime has, and collects the missing warm ids. If only one model family
 * would be present, it adds one second-family model the free disk allows. It then pulls everything
 * missing and records what the runtime lists afterwards as the warm models. A quit seen after the
 * probe, an empty plan, or a failed pull each return early and leave the settings untouched. The
 * helpers only format lists for the diagnostic log.
 */
#include "models/convergence.hpp"

#include <cmath>

#include <fmt/format.h>

#include "nightweave_core/model_manager/host_probe.hpp"
#include "nightweave_core/model_manager/recommender.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::models {
namespace {

namespace dl = nightweave_core::model_manager::download;
namespace rec = nightweave_core::model_manager::recommend;

// Escapes only quote and backslash: a"b is written "a\"b".
void append_quoted(std::string& out, std::string_view item) {
  out += '"';
  for (char c : item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Joins quoted items with ", " between the given brackets: [x, y] with '[' and ']' becomes ["x",
// "y"].
template <class Items>
std::string written(const Items& items, char open, char close) {
  std::string out(1, open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
  }
  out += close;
  return out;
}

// A set, so repeated families count once and the logged set is sorted.
std::set<std::string> families_of(const std::vector<std::string>& tags) {
  std::set<std::string> families;
  for (const auto& tag : tags) families.insert(model_family(tag));
  return families;
}

// Rounded to the nearest whole number, without a decimal point; a value that is not a number
// is written "NaN".
std::string whole_number(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.0f}", v); }

}  // namespace

// Text before the first colon, ASCII upper case lowered: "Llama3:8b" gives "llama3"; a tag with no
// colon keeps its whole text, since find returns npos and substr takes everything.
std::string model_family(std::string_view tag) {
  std::string family(tag.substr(0, tag.find(':')));
  for (char& c : family) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return family;
}

std::optional<std::string> converge_model_families(const std::vector<std::string>& tags, double free_disk_gb) {
  const auto families = families_of(tags);
  // Two or more families present: nothing to add.
  if (families.size() >= 2) return std::nullopt;
  double budget = free_disk_gb - kDiskReserveGb;
  // A NaN or negative budget is clamped to 0, so only a model needing no budget could still
  // qualify.
  if (std::isnan(budget) || budget < 0) budget = 0;
  // Exactly one family present and it is already the second family: nothing to add.
  if (families.count(std::string(kSecondFamily)) > 0) return std::nullopt;
  for (const auto& m : kSecondFamilyModels) {
    // The first listed model whose minimum fits the budget wins, so the list's order decides the
    // pick; none fits gives none.
    if (budget >= m.min_budget_gb) return std::string(m.id);
  }
  return std::nullopt;
}

std::string written_list(const std::vector<std::string>& items) { return written(items, '[', ']'); }
std::string written_set(const std::set<std::string>& items) { return written(items, '{', '}'); }

void converge_models_at_launch(const std::string& base_url, const std::shared_ptr<state::AppState>& state,
                               const ConvergenceSources& sources) {
  // The host, the catalog, the recommendation and its warm ids.
  const auto capacity = sources.probe_host ? sources.probe_host() : nightweave_core::model_manager::probe::probe_host();
  const auto catalog =
      sources.catalog ? sources.catalog() : nightweave_core::model_manager::catalog::ModelCatalog::embedded();
  const auto recommendation = rec::recommend(capacity, catalog);
  const auto warm = rec::warm_model_ids(recommendation);
  const std::string_view tier = rec::hardware_tier_name(recommendation.tier);
  // The probe may outlast a quit (its tools end at the stop): the exit cancels the session, and
  // nothing more is asked of the runtime, which is going too.
  if (sources.session && sources.session->cancel_requested()) {
    tf::diag::line("models: convergence stopped — the application is quitting");
    return;
  }

  // What is installed, what is missing, what would then be present.
  auto listed = dl::list_installed_models(base_url, sources.limits);
  // A failed listing counts as nothing installed, so every warm id is treated as missing.
  const std::vector<std::string> installed = listed ? std::move(listed).value() : std::vector<std::string>{};
  std::vector<std::string> missing;
  for (const auto& id : warm) {
    if (!dl::DownloadSession::is_installed(installed, id)) missing.push_back(id);
  }
  // What would be present after the pull; the family check runs on this list, not on the installed
  // one.
  std::vector<std::string> planned = installed;
  planned.insert(planned.end(), missing.begin(), missing.end());

  // A second family when only one would be present.
  if (auto add = converge_model_families(planned, capacity.free_disk_gb)) {
    std::vector<std::string> planned_families;
    for (const auto& tag : planned) planned_families.push_back(model_family(tag));
    tf::diag::log("models: only one family present ({}) — adding {} so independent review is possible at all",
                  written_list(planned_families), *add);
    // Appended to missing so the same pull fetches it.
    missing.push_back(std::move(*add));
  }

  // Nothing to pull.
  if (missing.empty()) {
    tf::diag::log("models: converged ({} installed, tier {}) — nothing to pull", installed.size(), tier);
    return;
  }

  // The pull, on a session of its own.
  tf::diag::log("models: host {} GB RAM / {} GB free disk / tier {} → pulling {} missing: {}",
                whole_number(capacity.total_ram_gb), whole_number(capacity.free_disk_gb), tier, missing.size(),
                written_list(missing));
  // The given session is used when there is one, so the exit's cancel also reaches this pull.
  auto session = sources.session ? sources.session : dl::DownloadSession::create();
  auto pulled = dl::download_missing_models(*session, base_url, missing, sources.limits);
  // Settings stay as they were; warm_models is not changed.
  if (!pulled) {
    tf::diag::log(
        "models: pull failed ({}) — the app still works with what is installed; convergence retries on next launch",
        pulled.error().display());
    return;
  }

  // What the runtime lists now.
  auto listed_after = dl::list_installed_models(base_url, sources.limits);
  // The runtime's listing after the pull, not the missing list, is what gets recorded; a failed
  // listing records an empty list.
  const std::vector<std::string> after = listed_after ? std::move(listed_after).value() : std::vector<std::string>{};
  const auto families = families_of(after);
  tf::diag::log("models: pulled {} — now {} installed across {} famil{} {}", pulled->size(), after.size(),
                families.size(), families.size() == 1 ? "y" : "ies", written_set(families));
  if (families.size() < 2) {
    tf::diag::line(
        "models: WARNING still only one family — independent review cannot run on this machine until a second family "
        "is present");
  }
  // Missing was non-empty here, so an empty pulled list means nothing came in and models_ready is
  // set false.
  const bool ready = !pulled->empty();
  state->settings.write([&](state::AppSettings& s) {
    s.warm_models = after;
    s.models_ready = ready;
  });
}

}  // namespace tallowfinch::models
