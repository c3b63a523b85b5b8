// The ship record as the page reads it, and the name a view shows for it.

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
