// The page side of the bridge, injected at document start into the top frame of our own origin.
#pragma once

#include <string>
#include <string_view>

#include "bridge/page_call.h"

namespace hollin::shell {

inline constexpr const char* kBridgeWorld = "hollin-bridge";
inline constexpr const char* kHandlerName = "hollin";

// Runs in the page's own world: window.__HOLLIN__ with invoke / listen / unlisten / listenBatches.
// It talks to the isolated world below through DOM events that carry JSON texts only.
inline constexpr const char* kPageGlue = R"JS((() => {
  if (window.__HOLLIN__) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const batchListeners = new Map();
  document.addEventListener("hollin:reply", (ev) => {
    let r;
    try { r = JSON.parse(ev.detail); } catch (e) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.error);
  });
  const call = (fn, value, name) => {
    try { fn(value, name); } catch (e) { console.error(e); }
  };
  document.addEventListener("hollin:events", (ev) => {
    let batch;
    try { batch = JSON.parse(ev.detail); } catch (e) { return; }
    const grouped = new Map();
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (set) for (const fn of [...set]) call(fn, payload, name);
      if (batchListeners.has(name)) {
        if (!grouped.has(name)) grouped.set(name, []);
        grouped.get(name).push(payload);
      }
    }
    // A batch listener hears each batch once, with the payloads of its event in order.
    for (const [name, payloads] of grouped)
      for (const fn of [...(batchListeners.get(name) || [])]) call(fn, payloads, name);
  });
  const subscribe = (map, event, handler) => {
    if (!map.has(event)) map.set(event, new Set());
    map.get(event).add(handler);
    return () => {
      const set = map.get(event);
      if (set) set.delete(handler);
    };
  };
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        const detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? null : args });
        document.dispatchEvent(new CustomEvent("hollin:invoke", { detail }));
      });
    },
    listen(event, handler) {
      return subscribe(listeners, event, handler);
    },
    unlisten(event, handler) {
      const set = listeners.get(event);
      if (set) set.delete(handler);
    },
    listenBatches(event, handler) {
      return subscribe(batchListeners, event, handler);
    },
  };
  Object.defineProperty(window, "__HOLLIN__", { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

// Runs in the isolated world, where the native handler lives; the page cannot read the key or
// reach the handler. "@KEY@" is replaced by the per-run key, "@LIMIT@" by the largest call in
// UTF-8 bytes, "@MARK@" and "@HEAD@" by the oversized-call mark and head length (world_glue).
// A call over the limit never crosses to the program whole: it is measured here, and only its
// mark and head go, so that it is still answered by its id and the program's main thread never
// converts or copies it.
inline constexpr const char* kWorldGlue = R"JS((() => {
  const key = "@KEY@";
  const limit = @LIMIT@;
  const handler = window.webkit.messageHandlers.hollin;
  // Whether the text takes more than `limit` bytes as UTF-8, counted only when its length leaves
  // it open (every UTF-16 unit takes one to three bytes, a surrogate pair four).
  const tooLarge = (text) => {
    if (text.length > limit) return true;
    if (text.length * 3 <= limit) return false;
    let bytes = text.length;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) continue;
      if (c < 0x800) bytes += 1;
      else if (c < 0xdc00 && c >= 0xd800 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { bytes += 2; i++; }
      else bytes += 2;
      if (bytes > limit) return true;
    }
    return false;
  };
  document.addEventListener("hollin:invoke", (ev) => {
    if (typeof ev.detail !== "string") return;
    const call = tooLarge(ev.detail) ? "@MARK@" + ev.detail.slice(0, @HEAD@) : ev.detail;
    handler.postMessage(key + call).then((reply) => {
      if (typeof reply === "string")
        document.dispatchEvent(new CustomEvent("hollin:reply", { detail: reply }));
    });
  });
  globalThis.__hollinDeliver = (batch) => {
    document.dispatchEvent(new CustomEvent("hollin:events", { detail: batch }));
  };
})();)JS";

// The isolated world's script for this run's key.
inline std::string world_glue(const std::string& key) {
  std::string source = kWorldGlue;
  auto put = [&](std::string_view name, const std::string& value) { source.replace(source.find(name), name.size(), value); };
  put("@KEY@", key);
  put("@LIMIT@", std::to_string(bridge::kMaxPageCallBytes));
  put("@MARK@", std::string(1, bridge::kOversizedCallMark));
  put("@HEAD@", std::to_string(bridge::kOversizedCallHead));
  return source;
}

}  // namespace hollin::shell
