// Whether a restart of the ship is still being waited for.
import { useEffect, useState } from "preact/hooks";

import { listen } from "../bridge";

// A restart runs until the ship runs (or its command failed). While it boots, the pressed button
// stays, busy and with focus, until Stop takes its place. A runtime that ends at once may never be
// seen outside "stopped": its exit ends the wait too, so the button does not stay at
// "Starting..." for good.
export function useRestartWait(pierPath: string, status: string | undefined) {
  const [restarting, setRestarting] = useState(false);
  useEffect(() => {
    if (status !== "stopped" && status !== "booting") setRestarting(false);
  }, [status]);
  useEffect(() => {
    if (!pierPath) return;
    return listen<{ pier_path?: unknown }>("ship-exited", (payload) => {
      if (payload?.pier_path === pierPath) setRestarting(false);
    });
  }, [pierPath]);
  return [restarting, setRestarting] as const;
}
