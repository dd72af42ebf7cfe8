#pragma once
// A page's flood of bridge calls that the bridge drops, for the real-engine test
// and the benchmark: `calls` of them by one way in, in batches that wait for each
// other. The ways in:
//   "fetch"    fetch to the bridge's scheme with a wrong key
//   "message"  script message with a wrong key, in the page's own session
//   "unknown"  script message in a session nobody opened
// The script is the body of an async function; it answers what the page saw of
// the calls, counted by kind ({"TypeError: Load failed": N} for "fetch",
// {"undefined": N} for the messages).

#include <string>
#include <string_view>

namespace qm::test::engine {

inline std::string dropped_calls_script(std::string_view way, long calls, long batch = 1000)
{
    return "const N = " + std::to_string(calls) + ", BATCH = " + std::to_string(batch) + ", WAY = '"
        + std::string(way) + "';" + R"JS(
  const handler = window.webkit.messageHandlers.qmBridge;
  const opened = await fetch('qmipc://localhost/', {method: 'POST', headers: {'Qm-Bridge-Session': 'open'}});
  const session = await opened.text();
  const message = (name, key) => handler.postMessage(name + '\norq_update_status\n' + key + '\nnull')
      .then(a => typeof a === 'string' ? 'answer' : typeof a, e => 'error ' + e);
  const ways = {
    fetch: i => fetch('qmipc://localhost/orq_update_status', {method: 'POST', body: 'null',
        headers: {'Content-Type': 'application/json', 'Qm-Invoke-Key': 'wrong-' + i}})
        .then(r => 'status ' + r.status, e => String(e)),
    message: i => message(session, 'wrong-' + i),
    unknown: i => message('made-up-' + i, 'wrong'),
  };
  const seen = {};
  for (let done = 0; done < N; done += BATCH) {
    const n = Math.min(BATCH, N - done);
    for (const what of await Promise.all(Array.from({length: n}, (_, i) => ways[WAY](done + i))))
      seen[what] = (seen[what] || 0) + 1;
  }
  return seen;)JS";
}

} // namespace qm::test::engine
