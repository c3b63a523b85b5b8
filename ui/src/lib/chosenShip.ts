// A ship chosen by pier path from a list that changes under it.
import { useEffect, useState } from "preact/hooks";

import type { ShipInfo } from "./shipInfo";

// The first ship at first, and again whenever the chosen one leaves the list; null while the list
// is empty.
export function useChosenShip(ships: readonly ShipInfo[]): [ShipInfo | null, (pierPath: string) => void] {
  const [chosen, setChosen] = useState(() => ships[0]?.pierPath ?? "");
  useEffect(() => {
    if (ships.length === 0) setChosen("");
    else if (!ships.some((s) => s.pierPath === chosen)) setChosen(ships[0].pierPath);
  }, [ships, chosen]);
  return [ships.find((s) => s.pierPath === chosen) ?? ships[0] ?? null, setChosen];
}
