// The ship record as the page reads it, and the name a view shows for it.
import { sameProps } from "./steady";

// One ship's registry record, as `get_running_ships` answers it.
export interface ShipInfo {
  name: string;
  nickname?: string | null;
  azimuthName?: string | null;
  shipIcon?: string | null;
  pierPath: string;
  url?: string | null;
  accessCode?: string | null;
  status: string;
  binaryPath?: string | null;
  pid?: number | null;
  loopbackPort?: number | null;
  pierSizeBytes?: number | null;
  runtimeVersion?: string | null;
  zuseVersion?: string | null;
  nextRev?: string | null;
  connPort?: string | null;
  loomSize?: string | null;
}

// The trimmed nickname, else the Azimuth name, else the name.
export function displayName(ship: Pick<ShipInfo, "name" | "nickname" | "azimuthName">): string {
  const nickname = (ship.nickname ?? "").trim();
  if (nickname) return nickname;
  if (ship.azimuthName) return ship.azimuthName;
  return ship.name;
}

// The list `next` as it should be shown after `shown`: each record equal field by field to the
// shown record of its pier path is that shown record, and when nothing changed at all it is
// `shown` itself. Views compare records and lists by identity, so a refresh that brings the same
// list draws nothing again, and one that changes a ship draws only that ship's views.
export function keepUnchanged(shown: ShipInfo[], next: ShipInfo[]): ShipInfo[] {
  const byPier = new Map<string, ShipInfo>();
  for (const ship of shown) byPier.set(ship.pierPath, ship);
  let same = shown.length === next.length;
  const kept = next.map((ship, i) => {
    const old = byPier.get(ship.pierPath);
    const record = old !== undefined && sameProps(old, ship) ? old : ship;
    if (record !== shown[i]) same = false;
    return record;
  });
  return same ? shown : kept;
}
