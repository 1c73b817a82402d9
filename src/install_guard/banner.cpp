/*
 * Builds the duplicate-copy banner's page script by putting the notices, as a JSON array, in place
 * of its placeholder. banner_script_to_inject gives nothing once the notice is dismissed or when
 * no copies are listed. Otherwise it turns the copies into notices and then into the finished
 * script.
 */
#include "install_guard/banner.hpp"

#include "tf/encoding.hpp"
#include "tf/json.hpp"

namespace tallowfinch::install_guard {

const std::string_view kBannerScript = R"JS((function () {
  'use strict';
  if (window.__tfDupBanner) return;
  if (location.hostname !== '127.0.0.1' || location.port !== '8901') return;
  var items = __ITEMS__;
  var shell = window.tfShell;
  var invoke = shell && shell.core && shell.core.invoke;
  if (typeof invoke !== 'function' || !Array.isArray(items) || items.length === 0) return;
  window.__tfDupBanner = true;

  var bar = document.createElement('div');
  bar.setAttribute('role', 'status');
  bar.setAttribute('data-tf-duplicates', '');
  bar.style.cssText = 'position:fixed;left:12px;right:12px;bottom:12px;z-index:2147483647;' +
    'background:#0f1a2e;color:#dbe7f7;border:1px solid #1e2c47;border-radius:12px;padding:10px 14px;' +
    'font:13px/1.45 -apple-system,BlinkMacSystemFont,system-ui,sans-serif;box-shadow:0 8px 28px rgba(0,0,0,0.35)';

  function close() {
    if (bar.parentNode) bar.parentNode.removeChild(bar);
    window.__tfDupBanner = false;
  }
  function dismiss() {
    try { Promise.resolve(invoke('dismiss_duplicate_notice')).catch(function () {}); } catch (e) {}
    close();
  }
  function button(label, primary) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.style.cssText = 'border:1px solid #1e2c47;border-radius:8px;padding:5px 12px;margin-left:10px;' +
      'font-weight:600;font-size:12.5px;cursor:pointer;' +
      (primary ? 'background:#5aa2ff;color:#06101f' : 'background:transparent;color:#8fa5c4');
    return b;
  }

  items.forEach(function (item) {
    var row = document.createElement('div');
    row.setAttribute('data-row', '');
    row.style.cssText = 'display:flex;justify-content:space-between;align-items:center;gap:8px;margin:3px 0';
    var text = document.createElement('span');
    text.style.wordBreak = 'break-all';
    text.textContent = String(item.text);
    var act = button(String(item.button), true);
    act.addEventListener('click', function () {
      act.disabled = true;
      Promise.resolve(invoke('trash_duplicate_copy', { path: item.path })).then(function () {
        if (row.parentNode) row.parentNode.removeChild(row);
        if (!bar.querySelector('[data-row]')) dismiss();
      }, function (error) {
        act.disabled = false;
        text.textContent = item.text + '  (Couldn\u2019t do that: ' + String(error) + ')';
      });
    });
    row.appendChild(text);
    row.appendChild(act);
    bar.appendChild(row);
  });

  var footer = document.createElement('div');
  footer.style.cssText = 'display:flex;justify-content:flex-end;margin-top:6px';
  var later = button('Dismiss', false);
  later.addEventListener('click', dismiss);
  footer.appendChild(later);
  bar.appendChild(footer);
  document.body.appendChild(bar);
})();
)JS";

std::string banner_items_json(const std::vector<DuplicateNotice>& notices) {
  tf::json::TextWriter w;
  w.begin_array();
  for (const auto& notice : notices) {
    // Only the path is checked: one path that is not valid UTF-8 drops the whole list to "[]",
    // which the script treats as nothing to show.
    if (!tf::is_valid_utf8(notice.path)) return "[]";
    w.begin_object();
    w.key("path");
    w.string(notice.path);
    w.key("action");
    w.string(action_name(notice.action));
    w.key("text");
    w.string(notice.text);
    w.key("button");
    w.string(notice.button);
    w.end_object();
  }
  w.end_array();
  std::string text = w.take();
  std::string out;
  out.reserve(text.size());
  // Only strings in JSON text can hold "<". There "\/" decodes back to "/", so each value is
  // unchanged while the literal never contains "</", e.g. "a</b" is written "a<\/b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      // Skips the "/" already written as part of "<\/".
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string banner_script(const std::vector<DuplicateNotice>& notices) {
  std::string script(kBannerScript);
  constexpr std::string_view placeholder = "__ITEMS__";
  const auto at = script.find(placeholder);
  // Only the first placeholder is replaced; without one the script is returned as it is.
  if (at != std::string::npos) script.replace(at, placeholder.size(), banner_items_json(notices));
  return script;
}

std::optional<std::string> banner_script_to_inject() {
  // A dismissed notice returns before the copies are looked at.
  if (duplicates_dismissed()) return std::nullopt;
  const auto copies = duplicate_copies();
  if (copies.empty()) return std::nullopt;
  return banner_script(duplicate_notices(copies));
}

}  // namespace tallowfinch::install_guard
