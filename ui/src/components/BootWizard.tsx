// The boot modal's content: boot a new comet, a ship from a key file, or an existing pier, and
// follow that boot through the ship's events until its web interface is up.
//
// Every ship's events reach the wizard while it is open. Each flow knows the exact pier path its
// boot will have and takes only the events that name it, so another ship's output, web address or
// access code never shows here as this one's.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen, openDialog, openUrl, type OpenDialogOptions } from "../bridge";
import { detectedShipName, expectedPiers, routeEvent, wholePercent, type FlowId } from "../lib/bootWizard";
import { FOCUS_PLACE, focusableIn, useFocusScope } from "../lib/focus";
import { appendLogLines } from "../lib/logBuffer";
import type { LoomValue } from "../lib/loom";
import { CometBootPage } from "./wizard/CometBootPage";
import { CometDownloadPage } from "./wizard/CometDownloadPage";
import { CometSetupPage } from "./wizard/CometSetupPage";
import { ExistingBootPage } from "./wizard/ExistingBootPage";
import { KeyBootPage } from "./wizard/KeyBootPage";
import { ProgressDots } from "./wizard/ProgressDots";
import type { FlowRun, PlatformInfo } from "./wizard/types";
import { WelcomePage } from "./wizard/WelcomePage";

export interface BootWizardProps {
  // The wizard is done: the frame closes the modal and refreshes the ship list.
  onComplete(): void;
}

type Page = "welcome" | "setup" | "download" | "boot" | "key" | "existing";

export const EXIT_LINE = "[hollin] Server process ended.";
// A flow's runtime ended before its web interface was up: the boot is over and can be tried again.
export const STOPPED_TEXT = "The server stopped before it was up. Its last lines are in the log below.";

// The five choosers, with the options the native chooser is opened with.
export const PICKERS = {
  cometFolder: { directory: true, title: "Choose where to store your server" },
  runtime: { title: "Select Urbit binary", filters: [{ name: "urbit", extensions: ["*"] }] },
  keyFile: { title: "Select your .key file", filters: [{ name: "Key file", extensions: ["key"] }] },
  keyParent: { directory: true, title: "Choose where to store the new pier" },
  pierFolder: { directory: true, title: "Select your existing Urbit pier folder" },
} satisfies Record<string, OpenDialogOptions>;

const NEW_RUN: FlowRun = { loom: "none", booting: false, lines: [], first: 0, address: "", code: "" };

interface PierPayload {
  pier_path?: unknown;
  line?: unknown;
  url?: unknown;
  code?: unknown;
}

function platformFrom(answer: unknown): PlatformInfo | null {
  if (typeof answer !== "object" || answer === null) return null;
  const { os, arch, supported } = answer as Record<string, unknown>;
  if (typeof os !== "string" || typeof arch !== "string" || typeof supported !== "boolean") return null;
  return { os, arch, supported };
}

export function BootWizard({ onComplete }: BootWizardProps) {
  const [page, setPage] = useState<Page>("welcome");
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [error, setError] = useState("");

  const [cometFolder, setCometFolder] = useState("");
  const [cometName, setCometName] = useState("my-urbit");
  const [runtimePath, setRuntimePath] = useState("");
  const [percent, setPercent] = useState(0);
  const [downloading, setDownloading] = useState(false);
  const [keyFile, setKeyFile] = useState("");
  const [keyName, setKeyName] = useState("");
  const [keyParent, setKeyParent] = useState("");
  const [pierFolder, setPierFolder] = useState("");
  const [runs, setRuns] = useState<Record<FlowId, FlowRun>>({ comet: NEW_RUN, key: NEW_RUN, existing: NEW_RUN });

  const live = useRef(true);
  // The event handlers are made once per wizard and read the current flows through these refs.
  const expected = useRef(expectedPiers({ cometFolder, cometName, keyParent, keyName, pierFolder }));
  expected.current = expectedPiers({ cometFolder, cometName, keyParent, keyName, pierFolder });
  const downloadingNow = useRef(false);
  // The flows whose boot has been asked for and whose ship is not up yet.
  const bootingNow = useRef(new Set<FlowId>());

  // A new page takes focus on its first field, else on its main button (else its first control),
  // so that the next Tab goes on from there and not from the top. The first page is the modal's.
  const section = useRef<HTMLElement>(null);
  useFocusScope(section);
  const shownPage = useRef(page);
  useEffect(() => {
    const root = section.current;
    if (page === shownPage.current || !root) return;
    shownPage.current = page;
    const stops = focusableIn(root);
    const field = stops.find((e) => e.matches("input, select, textarea"));
    const main = stops.find((e) => e.getAttribute(FOCUS_PLACE) === "main");
    (field ?? main ?? stops[0])?.focus();
  }, [page]);

  const updateRun = (flow: FlowId, change: (run: FlowRun) => FlowRun) =>
    setRuns((prev) => ({ ...prev, [flow]: change(prev[flow]) }));

  useEffect(() => {
    live.current = true;
    const routed = (payload: PierPayload | null | undefined) => routeEvent(payload?.pier_path, expected.current);
    const stops = [
      // The event names no folder: only the download this wizard runs may move its bar.
      listen<{ percent?: unknown }>("download-progress", (payload) => {
        const whole = wholePercent(payload?.percent);
        if (downloadingNow.current && whole !== null) setPercent(whole);
      }),
      listen<PierPayload>("ship-log", (payload) => {
        const flow = routed(payload);
        if (!flow) return;
        const line = typeof payload.line === "string" ? payload.line : String(payload.line ?? "");
        updateRun(flow, (run) => ({ ...run, ...appendLogLines(run, [line]) }));
      }),
      listen<PierPayload>("ship-ready", (payload) => {
        const flow = routed(payload);
        const url = payload?.url;
        if (!flow || typeof url !== "string") return;
        bootingNow.current.delete(flow);
        updateRun(flow, (run) => ({ ...run, address: url }));
      }),
      listen<PierPayload>("ship-code", (payload) => {
        const flow = routed(payload);
        const code = payload?.code;
        if (flow && typeof code === "string") updateRun(flow, (run) => ({ ...run, code }));
      }),
      listen<PierPayload>("ship-exited", (payload) => {
        const flow = routed(payload);
        if (!flow) return;
        const ended = bootingNow.current.delete(flow);
        updateRun(flow, (run) => ({ ...run, booting: ended ? false : run.booting, lines: [...run.lines, EXIT_LINE] }));
        if (ended) setError(STOPPED_TEXT);
      }),
    ];
    invoke("get_platform_info").then(
      (answer) => live.current && setPlatform(platformFrom(answer)),
      (e) => console.error("get_platform_info failed:", e),
    );
    return () => {
      live.current = false;
      for (const stop of stops) stop();
    };
  }, []);

  // A chosen path goes to `apply`; a cancelled chooser, or an answer that is no path, changes nothing.
  const choose = async (options: OpenDialogOptions, apply: (path: string) => void) => {
    try {
      const answer = await openDialog(options);
      if (live.current && typeof answer === "string") apply(answer);
    } catch (e) {
      console.error("plugin:dialog|open failed:", e);
    }
  };

  const download = async () => {
    if (downloadingNow.current) return;
    downloadingNow.current = true;
    setError("");
    setDownloading(true);
    try {
      const path = await invoke("download_urbit", { destDir: cometFolder });
      if (live.current && typeof path === "string") {
        setRuntimePath(path);
        setPage("boot");
      }
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      downloadingNow.current = false;
      if (live.current) setDownloading(false);
    }
  };

  // On success the flow stays booting until its ship reports its web address.
  const boot = async (flow: FlowId, cmd: string, args: Record<string, unknown>) => {
    if (bootingNow.current.has(flow)) return;
    bootingNow.current.add(flow);
    setError("");
    updateRun(flow, (run) => ({ ...run, booting: true }));
    try {
      await invoke(cmd, args);
    } catch (e) {
      bootingNow.current.delete(flow);
      if (!live.current) return;
      setError(errorText(e));
      updateRun(flow, (run) => ({ ...run, booting: false }));
    }
  };

  const openShip = (flow: FlowId) => {
    openUrl(runs[flow].address).catch((e) => console.error("plugin:opener|open_url failed:", e));
    onComplete();
  };

  const setLoom = (flow: FlowId) => (loom: LoomValue) => updateRun(flow, (run) => ({ ...run, loom }));
  const leaveFor = (to: Page) => () => {
    setError("");
    setPage(to);
  };

  let content;
  switch (page) {
    case "welcome":
      content = (
        <WelcomePage
          platform={platform}
          onComet={() => setPage("setup")}
          onKey={leaveFor("key")}
          onExisting={leaveFor("existing")}
        />
      );
      break;
    case "setup":
      content = (
        <CometSetupPage
          folder={cometFolder}
          name={cometName}
          onBrowse={() => void choose(PICKERS.cometFolder, setCometFolder)}
          onName={setCometName}
          onBack={() => setPage("welcome")}
          onNext={() => setPage("download")}
        />
      );
      break;
    case "download":
      content = (
        <CometDownloadPage
          platform={platform}
          downloading={downloading}
          percent={percent}
          error={error}
          onBack={() => setPage("setup")}
          onDownload={() => void download()}
          onBrowse={() =>
            void choose(PICKERS.runtime, (path) => {
              setRuntimePath(path);
              setPage("boot");
            })
          }
        />
      );
      break;
    case "boot":
      content = (
        <CometBootPage
          name={cometName}
          run={runs.comet}
          error={error}
          onLoom={setLoom("comet")}
          onBoot={() =>
            void boot("comet", "boot_comet", {
              binaryPath: runtimePath,
              pierDir: cometFolder,
              cometName,
              loomSize: runs.comet.loom,
            })
          }
          onOpen={() => openShip("comet")}
        />
      );
      break;
    case "key":
      content = (
        <KeyBootPage
          keyFile={keyFile}
          shipName={keyName}
          parent={keyParent}
          run={runs.key}
          error={error}
          onBrowseKey={() =>
            void choose(PICKERS.keyFile, (path) => {
              setKeyFile(path);
              setKeyName(detectedShipName(path) ?? "");
            })
          }
          onBrowseParent={() => void choose(PICKERS.keyParent, setKeyParent)}
          onLoom={setLoom("key")}
          onBack={leaveFor("welcome")}
          onBoot={() =>
            void boot("key", "boot_key", { keyFilePath: keyFile, pierDir: keyParent, loomSize: runs.key.loom })
          }
          onOpen={() => openShip("key")}
        />
      );
      break;
    case "existing":
      content = (
        <ExistingBootPage
          pierFolder={pierFolder}
          run={runs.existing}
          error={error}
          onBrowse={() => void choose(PICKERS.pierFolder, setPierFolder)}
          onLoom={setLoom("existing")}
          onBack={leaveFor("welcome")}
          onBoot={() => void boot("existing", "boot_existing", { pierPath: pierFolder, loomSize: runs.existing.loom })}
          onOpen={() => openShip("existing")}
        />
      );
      break;
  }

  const step = page === "key" || page === "existing" ? null : page;
  return (
    <section class="boot-wizard" aria-label="Boot wizard" ref={section}>
      {step && <ProgressDots step={step} />}
      {content}
    </section>
  );
}
