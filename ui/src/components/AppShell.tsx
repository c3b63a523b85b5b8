// The root of the page: the ship list and the ships' log buffers, the header, the three views,
// the boot modal, the update checks, and the ship actions the views ask for.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { appVersion, errorText, invoke, listen, listenBatches } from "../bridge";
import { busyButton, useFocusScope } from "../lib/focus";
import { LogFeeds } from "../lib/logFeed";
import type { LoomValue } from "../lib/loom";
import { keepUnchanged, type ShipInfo } from "../lib/shipInfo";
import { LOGO_DATA_URL } from "../lib/logo";
import { steady } from "../lib/steady";
import { initialTheme, pageStorage, storeTheme, toggledTheme } from "../lib/theme";
import { BootWizard } from "./BootWizard";
import { Modal } from "./Modal";
import { SchedulerView } from "./SchedulerView";
import { ServerInfoView } from "./ServerInfoView";
import { ShipCard } from "./ShipCard";
import { UnreadFilesBanner } from "./UnreadFilesBanner";
import { UpdateBanner } from "./UpdateBanner";
import { checkForUpdate, type AvailableUpdate, type CheckResult } from "./UpdateChecker";

export const REFRESH_MS = 10_000;
export const RESTART_REFRESH_MS = 5_000;
export const UPDATE_CHECK_MS = 43_200_000;

// Events after which the ship list is fetched again.
export const REFRESH_EVENTS = [
  "ship-ready",
  "ship-exited",
  "ship-code",
  "ship-azimuth-name",
  "ship-nickname-updated",
  "ship-icon-updated",
];

type View = "ships" | "scheduler" | "serverInfo";

const VIEWS: ReadonlyArray<{ id: View; label: string }> = [
  { id: "ships", label: "Servers" },
  { id: "scheduler", label: "Scheduler" },
  { id: "serverInfo", label: "Server Information" },
];

interface ShipLogPayload {
  pier_path?: unknown;
  line?: unknown;
}

// A card is drawn again only when its own record or actions change; its log box follows the log by
// itself.
const SteadyShipCard = steady(ShipCard);

interface CardActions {
  stop(): Promise<string | null>;
  restart(loom: LoomValue): Promise<string | null>;
}

export function countText(n: number): string {
  return `${n} server${n === 1 ? "" : "s"}`;
}

export function AppShell() {
  const [storage] = useState(pageStorage);
  const [ships, setShips] = useState<ShipInfo[]>([]);
  // The ships' log buffers: a batch of lines draws the log box that shows them, not the frame.
  const [logs] = useState(() => new LogFeeds());
  const [bootOpen, setBootOpen] = useState(false);
  const [view, setView] = useState<View>("ships");
  const [available, setAvailable] = useState<AvailableUpdate | null>(null);
  const [checking, setChecking] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [updateStatus, setUpdateStatus] = useState("");
  const [version, setVersion] = useState("");
  const [theme, setTheme] = useState(() => (storage ? initialTheme(storage) : "dark"));

  const live = useRef(true);
  // Read by the periodic update check, whose interval outlives renders.
  const installing = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // Refreshes may overlap and their answers may come back in any order: only an answer to a
  // later request than the one on screen replaces the list, so an old answer never brings back
  // a ship that a newer one no longer holds.
  const requests = useRef({ sent: 0, shown: 0 });

  // Stored in the same turn as the render that shows it: a window closed right after the toggle
  // still keeps the choice (an effect would wait for the next frame).
  useLayoutEffect(() => {
    if (storage) storeTheme(storage, theme);
  }, [theme]);

  // Answers the list it got (empty on failure) to the caller.
  const fetchShips = useCallback(async (): Promise<ShipInfo[]> => {
    const seq = ++requests.current.sent;
    try {
      const answer = await invoke<ShipInfo[]>("get_running_ships");
      const list = Array.isArray(answer) ? answer : [];
      if (live.current && seq > requests.current.shown) {
        requests.current.shown = seq;
        setShips((shown) => keepUnchanged(shown, list));
      }
      return list;
    } catch (e) {
      console.error("fetchShips failed:", e);
      return [];
    }
  }, []);

  const later = (ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
  };

  useEffect(() => {
    live.current = true;
    void fetchShips();
    const interval = setInterval(() => void fetchShips(), REFRESH_MS);
    const stops = REFRESH_EVENTS.map((name) => listen(name, () => void fetchShips()));
    // The ship log file is written natively for every line; the page only keeps what it shows,
    // taking the lines of each batch in one update.
    stops.push(
      listenBatches<ShipLogPayload>("ship-log", (payloads) => {
        const arrived = new Map<string, string[]>();
        for (const payload of payloads) {
          const pier = payload?.pier_path;
          if (typeof pier !== "string" || pier === "") continue;
          const line = typeof payload.line === "string" ? payload.line : String(payload.line ?? "");
          const lines = arrived.get(pier);
          if (lines) lines.push(line);
          else arrived.set(pier, [line]);
        }
        if (arrived.size > 0) logs.add(arrived);
      }),
    );
    return () => {
      live.current = false;
      clearInterval(interval);
      for (const stop of stops) stop();
      for (const id of timers.current) clearTimeout(id);
      timers.current.clear();
    };
  }, [fetchShips]);

  const applyCheck = useCallback((result: CheckResult) => {
    if (result.status === "available") {
      setAvailable(result);
    } else if (result.status === "none") {
      setAvailable(null);
      setUpdateStatus("");
    }
  }, []);

  useEffect(() => {
    let current = true;
    // Skipped while an install runs: its answer could replace or clear the update whose banner
    // shows the install's progress and, later, its failure.
    const run = () => {
      if (installing.current) return;
      void checkForUpdate().then(
        (result) => current && applyCheck(result),
        (e) => console.error("checkForUpdate failed:", e),
      );
    };
    run();
    const interval = setInterval(run, UPDATE_CHECK_MS);
    return () => {
      current = false;
      clearInterval(interval);
    };
  }, [applyCheck]);

  useEffect(() => {
    appVersion().then(
      (v) => live.current && setVersion(String(v)),
      (e) => console.error("getVersion failed:", e),
    );
  }, []);

  // ---- ship actions: each answers the command's error text (null on success) to its view ----

  const runAction = async (cmd: string, args: Record<string, unknown>): Promise<string | null> => {
    try {
      await invoke(cmd, args);
      return null;
    } catch (e) {
      console.error(`${cmd} failed:`, e);
      return errorText(e);
    }
  };

  const stopShip = async (pierPath: string) => {
    const error = await runAction("stop_ship_main", { pierPath });
    void fetchShips();
    return error;
  };

  // The ship takes a few seconds to come up; the list is fetched again after them.
  const restartShip = async (pierPath: string, loomSize: LoomValue) => {
    const error = await runAction("restart_ship", { pierPath, loomSize });
    if (live.current) later(RESTART_REFRESH_MS, () => void fetchShips());
    return error;
  };

  const deleteShip = async (pierPath: string) => {
    const error = await runAction("delete_ship", { pierPath });
    void fetchShips();
    return error;
  };

  const shipRemoved = (_pierPath: string) => {
    void fetchShips().then((list) => {
      if (live.current && list.length === 0) setView("ships");
    });
  };

  // ---- updates ----

  const manualCheck = async () => {
    setChecking(true);
    try {
      const running = ships.filter((s) => s.status === "running");
      const [, result] = await Promise.all([
        Promise.all(running.map((s) => invoke("conn_get_version", { pierPath: s.pierPath }).catch(() => null))),
        checkForUpdate(),
      ]);
      await fetchShips();
      if (!live.current) return;
      if (result.status === "available") {
        setAvailable(result);
      } else if (result.status === "none") {
        window.alert("You're on the latest version.");
      } else {
        console.error("checkForUpdate failed:", result.message);
        window.alert(result.message);
      }
    } catch (e) {
      console.error("Unexpected update check error:", e);
      window.alert(`Couldn't check for updates: ${errorText(e)}`);
    } finally {
      if (live.current) setChecking(false);
    }
  };

  const updateNow = async () => {
    if (!available || updating) return;
    setUpdating(true);
    installing.current = true;
    setUpdateStatus("Preparing update download…");
    try {
      await available.install((m) => live.current && setUpdateStatus(m.message));
    } catch (e) {
      installing.current = false;
      console.error("Update install failed:", e);
      if (!live.current) return;
      setUpdateStatus("Update failed. Please try again.");
      window.alert(errorText(e));
      setUpdating(false);
    }
  };

  // Each card's stop and restart stay the same functions from one update to the next (calling the
  // frame's current ones), so that the card is only drawn again when its own props change.
  const current = useRef({ stopShip, restartShip });
  current.current = { stopShip, restartShip };
  const cardActions = useRef(new Map<string, CardActions>());
  const actionsFor = (pierPath: string): CardActions => {
    let actions = cardActions.current.get(pierPath);
    if (!actions) {
      actions = {
        stop: () => current.current.stopShip(pierPath),
        restart: (loom) => current.current.restartShip(pierPath, loom),
      };
      cardActions.current.set(pierPath, actions);
    }
    return actions;
  };

  const closeBoot = () => setBootOpen(false);
  const bootButton = useRef<HTMLButtonElement>(null);
  const shell = useRef<HTMLDivElement>(null);
  useFocusScope(shell);
  const nextTheme = toggledTheme(theme);

  return (
    <div class="app-shell" data-theme={theme} ref={shell}>
      <UnreadFilesBanner />
      {available && (
        <UpdateBanner
          update={available}
          updating={updating}
          statusText={updateStatus}
          onUpdateNow={() => void updateNow()}
          onLater={() => {
            setAvailable(null);
            setUpdateStatus("");
          }}
        />
      )}
      <header class="app-header">
        <div class="header-row">
          <img class="app-logo" src={LOGO_DATA_URL} alt="" width={60} height={60} />
          <nav class="header-nav" aria-label="Primary views">
            {/* Two groups, so that the view buttons move to a line of their own as a whole. */}
            <span class="header-facts">
              {version && <span class="app-version">v{version}</span>}
              <span class="ship-count">{countText(ships.length)}</span>
              {available && <span class="update-note">Update available</span>}
            </span>
            <span class="view-buttons">
              {VIEWS.map((v) => (
                <button
                  type="button"
                  key={v.id}
                  class={view === v.id ? "view-button active" : "view-button"}
                  aria-pressed={view === v.id}
                  onClick={() => setView(v.id)}
                >
                  {v.label}
                </button>
              ))}
            </span>
          </nav>
          <div class="header-actions">
            <button
              type="button"
              class="theme-toggle"
              title={`Switch to ${nextTheme} mode`}
              aria-label={`Switch to ${nextTheme} mode`}
              onClick={() => setTheme(nextTheme)}
            >
              {theme === "light" ? "🌙" : "☀️"}
            </button>
            <button type="button" class="primary-button" ref={bootButton} onClick={() => setBootOpen(true)}>
              + Boot New Server
            </button>
          </div>
        </div>
        <button type="button" class="update-check" {...busyButton(checking, () => void manualCheck())}>
          {checking ? "Checking…" : "Check for Updates"}
        </button>
      </header>

      <main class="app-main">
        {view === "ships" &&
          (ships.length === 0 ? (
            <div class="empty-state">
              <div class="empty-picture" aria-hidden="true">
                🖥️
              </div>
              <h2>No servers booted yet</h2>
              <p>Click "Boot New Server" to create your first comet</p>
            </div>
          ) : (
            <div class="ship-grid">
              {ships.map((ship) => {
                const actions = actionsFor(ship.pierPath);
                return (
                  <SteadyShipCard
                    key={ship.pierPath}
                    ship={ship}
                    logs={logs.feed(ship.pierPath)}
                    onStop={actions.stop}
                    onRestart={actions.restart}
                  />
                );
              })}
            </div>
          ))}
        {view === "serverInfo" && (
          <ServerInfoView
            ships={ships}
            onStop={stopShip}
            onRestart={restartShip}
            onDelete={deleteShip}
            onRemoved={shipRemoved}
          />
        )}
        {view === "scheduler" && <SchedulerView ships={ships} />}
      </main>

      {bootOpen && (
        <Modal label="Boot New Server" opener={bootButton} onClose={closeBoot}>
          <button type="button" class="modal-close" aria-label="Close" onClick={closeBoot}>
            ✕
          </button>
          <BootWizard
            onComplete={() => {
              closeBoot();
              void fetchShips();
            }}
          />
        </Modal>
      )}
    </div>
  );
}
